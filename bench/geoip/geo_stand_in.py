"""The geolocation service for the GeoIP benchmark, in processes of its own:
HTTPS on loopback with an ECDSA certificate of its own, every request
answered with a success record after a fixed delay, as many at once as come
(asyncio), in several processes sharing the port, so that hundreds of TLS
handshakes a second keep to the delay. Prints its port, then serves until
its input closes. PAD pads the record with a member of that many bytes
that the look-up drops (a record of a few KiB, as a richer service sends).

    python geo_stand_in.py CERTFILE KEYFILE DELAY [PROCESSES [PAD]]
"""
import asyncio
import json
import os
import signal
import socket
import ssl
import sys

RECORD = {"status": "success", "country": "Germany", "cc": "DE", "region": "BE", "city": "Berlin",
          "isp": "Example ISP", "mobile": False, "proxy": False, "hosting": False, "crawler": False, "query": "x"}


def answer(pad):
    record = json.dumps({**RECORD, "pad": "x" * pad} if pad else RECORD).encode()
    return b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" \
        % len(record) + record


async def serve_on(sock, certfile, keyfile, delay, pad):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(certfile, keyfile)

    async def serve(reader, writer):
        try:
            await reader.readuntil(b"\r\n\r\n")
            await asyncio.sleep(delay)
            writer.write(answer(pad))
            await writer.drain()
        except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, ssl.SSLError):
            pass
        finally:
            writer.close()

    server = await asyncio.start_server(serve, sock=sock, ssl=ctx, backlog=4096)
    await server.serve_forever()


def main(certfile, keyfile, delay, processes, pad):
    sockets = []
    port = 0
    for _ in range(processes):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        s.bind(("127.0.0.1", port))
        s.listen(4096)
        port = s.getsockname()[1]
        sockets.append(s)
    children = []
    for s in sockets:
        pid = os.fork()
        if pid == 0:
            asyncio.run(serve_on(s, certfile, keyfile, delay, pad))
            os._exit(0)
        children.append(pid)
        s.close()
    print(port, flush=True)
    sys.stdin.read()  # until the benchmark closes our input
    for pid in children:
        os.kill(pid, signal.SIGTERM)
        os.waitpid(pid, 0)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4]) if len(sys.argv) > 4 else 4,
         int(sys.argv[5]) if len(sys.argv) > 5 else 0)
