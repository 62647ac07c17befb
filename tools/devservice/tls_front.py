#!/usr/bin/env python3
"""TLS in front of one of the fake service's origins, for the Windows build's tests.

The Windows build has no TLS server library, so its fake service serves plain HTTP and this
program, started by the Windows test as the Linux program it is, speaks TLS to the client and
passes the bytes through to the plain server, one connection for one.

    tls_front.py PORT_FILE CERT KEY ORIGIN_PORT SERVER_PORT

It listens for one control connection on a free port and writes "control N", that port, into
PORT_FILE (or "error TEXT" when it cannot listen on ORIGIN_PORT). On the control connection it
first tells "port N", the port it listens on (ORIGIN_PORT, or a free one for 0); then "close"
stops listening, so that
connections are refused, and "open SERVER_PORT" listens again on the same port for a server
that may have moved; each is answered "ok". It ends when the control connection ends, or when
none comes within a minute, so it never outlives the test that started it.
"""

import asyncio
import os
import ssl
import sys


async def pipe(reader, writer, half_close):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
        if half_close:
            writer.write_eof()
    except (ConnectionError, ssl.SSLError, OSError):
        pass


class Front:
    def __init__(self, tls, port, server_port):
        self.tls = tls
        self.port = port
        self.server_port = server_port
        self.listener = None

    async def open(self):
        self.listener = await asyncio.start_server(
            self.serve, "127.0.0.1", self.port, ssl=self.tls, reuse_address=True)
        self.port = self.listener.sockets[0].getsockname()[1]

    async def close(self):
        if self.listener:
            self.listener.close()
            await self.listener.wait_closed()
            self.listener = None

    async def serve(self, client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", self.server_port)
        except OSError:
            client_writer.close()
            return
        # The request side ends by half-closing, so the server still answers; the answer's end
        # is the connection's end.
        upward = asyncio.create_task(pipe(client_reader, server_writer, True))
        await pipe(server_reader, client_writer, False)
        upward.cancel()
        for writer in (client_writer, server_writer):
            writer.close()


async def command_loop(front, reader, writer):
    writer.write(f"port {front.port}\n".encode())
    await writer.drain()
    while line := await reader.readline():
        command = line.decode().split()
        if command == ["close"]:
            await front.close()
        elif len(command) == 2 and command[0] == "open":
            front.server_port = int(command[1])
            if not front.listener:
                await front.open()
        else:
            writer.write(b"unknown command\n")
            await writer.drain()
            continue
        writer.write(b"ok\n")
        await writer.drain()


def tell(port_file, text):
    """Writes the file whole, so that the program waiting for it never reads half of it."""
    with open(port_file + ".part", "w", encoding="utf-8") as file:
        file.write(text + "\n")
    os.replace(port_file + ".part", port_file)


async def main():
    port_file, cert, key, port, server_port = sys.argv[1:6]
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(cert, key)
    front = Front(tls, int(port), int(server_port))
    try:
        await front.open()
    except OSError as error:
        tell(port_file, f"error {error}")
        return
    connected = asyncio.Event()
    ended = asyncio.Event()

    async def control(reader, writer):
        connected.set()
        control_listener.close()
        try:
            await command_loop(front, reader, writer)
        except (ConnectionError, OSError):
            pass
        ended.set()

    control_listener = await asyncio.start_server(control, "127.0.0.1", 0)
    tell(port_file, f"control {control_listener.sockets[0].getsockname()[1]}")
    try:
        await asyncio.wait_for(connected.wait(), 60)
    except asyncio.TimeoutError:
        return
    await ended.wait()


asyncio.run(main())
