"""A loopback HTTP/1.1 server in a child process that answers every POST
with a fixed JSON body, chosen by the first segment of the request path.

It is kept small and fast (asyncio streams, keep-alive, the whole reply
written at once) so that its own cost weighs as little as possible in a
comparison of clients; it runs in another process so that its CPU is not
counted as the client's.
"""
import asyncio
import multiprocessing


def _serve(bodies, port_out):
    replies = {name: b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
               + str(len(body)).encode() + b"\r\n\r\n" + body for name, body in bodies.items()}

    async def handle(reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n"):
                    if line[:15].lower() == b"content-length:":
                        length = int(line[15:])
                if length:
                    await reader.readexactly(length)
                path = head.split(b" ", 2)[1].decode()
                writer.write(replies[path.split("/")[1]])
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()

    async def main():
        server = await asyncio.start_server(handle, "127.0.0.1", 0, backlog=1024)
        port_out.put(server.sockets[0].getsockname()[1])
        await server.serve_forever()

    asyncio.run(main())


def start(bodies):
    """Starts the server for {first path segment: body}; returns (process, port)."""
    ports = multiprocessing.Queue()
    child = multiprocessing.Process(target=_serve, args=(bodies, ports), daemon=True)
    child.start()
    return child, ports.get()
