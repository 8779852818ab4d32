"""A logger for a server run in a process of its own: one JSON line
[level, message] per message, appended with one write, so that no lock is
held that a worker forked meanwhile could find taken, and the test reads
the lines back whole."""
import json
import os


class LineLog:
    def __init__(self, path):
        self.fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)

    def write(self, level, msg):
        os.write(self.fd, (json.dumps([level, msg]) + "\n").encode())

    def info(self, msg):
        self.write("info", msg)

    def warning(self, msg):
        self.write("warn", msg)

    def error(self, msg):
        self.write("error", msg)
