"""The geolocation service for the GeoIP benchmark, in a process of its own:
HTTPS on loopback with an ECDSA certificate of its own, every request
answered with a success record after a fixed delay, as many at once as come
(asyncio). Prints its port, then serves until its input closes; then prints
how many requests it answered.

    python geo_stand_in.py CERTFILE KEYFILE DELAY
"""
import asyncio
import json
import ssl
import sys

RECORD = json.dumps({"status": "success", "country": "Germany", "cc": "DE", "region": "BE", "city": "Berlin",
                     "isp": "Example ISP", "mobile": False, "proxy": False, "hosting": False, "crawler": False,
                     "query": "x"}).encode()
ANSWER = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" \
         % len(RECORD) + RECORD


async def main(certfile, keyfile, delay):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(certfile, keyfile)
    answered = 0

    async def serve(reader, writer):
        nonlocal answered
        try:
            await reader.readuntil(b"\r\n\r\n")
            await asyncio.sleep(delay)
            writer.write(ANSWER)
            await writer.drain()
            answered += 1
        except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, ssl.SSLError):
            pass
        finally:
            writer.close()

    server = await asyncio.start_server(serve, "127.0.0.1", 0, ssl=ctx, backlog=4096)
    print(server.sockets[0].getsockname()[1], flush=True)
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)  # until the benchmark closes our input
    server.close()
    print(answered, flush=True)


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2], float(sys.argv[3])))
