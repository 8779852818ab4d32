"""A log file that stalls: orv.log as a FIFO that the test reads."""
import contextlib
import os
import threading
import time

from support import waits


class LogPipe:
    """orv.log as a FIFO that this test reads, so that it can stop taking
    writes as a stalled file does: once the test no longer reads it and its
    buffer is full, every write to it waits. (The log's handler never rotates
    a file that is not a regular one.) What was read is kept, and put back as
    a regular orv.log when the test is done."""

    def __init__(self, path):
        self.path = path
        os.mkfifo(path)
        self.fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        self.data = bytearray()
        self.flowing, self.paused, self.done = threading.Event(), threading.Event(), threading.Event()
        self.flowing.set()
        self.reader = threading.Thread(target=self._read)
        self.reader.start()

    def _read(self):
        while not self.done.is_set():
            if not self.flowing.is_set():
                self.paused.set()
                time.sleep(0.01)
                continue
            self.paused.clear()
            with contextlib.suppress(BlockingIOError):
                self.data += os.read(self.fd, 1 << 16)
            time.sleep(0.01)

    def text(self):
        return self.data.decode(errors="replace")

    def wait_for(self, text):
        waits.wait_until(lambda: text in self.text(), timeout=120, what=repr(text))

    def resume(self):
        """Writes are taken again."""
        self.flowing.set()

    def stall(self):
        """No write is taken from now on: the buffer is filled up."""
        self.flowing.clear()
        self.paused.wait()
        with contextlib.suppress(BlockingIOError):
            filler = os.open(self.path, os.O_WRONLY | os.O_NONBLOCK)
            try:
                while True:
                    os.write(filler, b"\n" * 4096)
            finally:
                os.close(filler)

    def close(self):
        self.flowing.set()
        self.done.set()
        self.reader.join()
        with contextlib.suppress(BlockingIOError):
            while chunk := os.read(self.fd, 1 << 16):
                self.data += chunk
        os.close(self.fd)
        os.unlink(self.path)
        self.path.write_bytes(self.data)
