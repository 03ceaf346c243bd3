#!/usr/bin/env python3
"""Serves the built page on 127.0.0.1 only, for trying it (make serve).

    web/serve.py [FOLDER] [--port N]

The test imports start(), which also records every request it answers.
"""
import argparse
import functools
import http.server
import threading

TYPES = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".wasm": "application/wasm",
    ".png": "image/png",
}


class Handler(http.server.SimpleHTTPRequestHandler):
    extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map, **TYPES}
    requests = None  # a list to record (client address, path) in, or None

    def end_headers(self):
        # The page is rebuilt often while trying it: no stale script.
        self.send_header("Cache-Control", "no-store")
        super().end_headers()

    def log_request(self, code="-", size="-"):
        if self.requests is not None:
            self.requests.append((self.client_address[0], self.path))
        else:
            super().log_request(code, size)


def start(folder, port=0, requests=None):
    """Starts serving folder in a thread; gives the server (server_port)."""
    handler = type("RecordingHandler", (Handler,), {"requests": requests})
    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", port), functools.partial(handler, directory=folder))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("folder", nargs="?", default="build/web")
    ap.add_argument("--port", type=int, default=8000)
    args = ap.parse_args()
    handler = functools.partial(Handler, directory=args.folder)
    with http.server.ThreadingHTTPServer(("127.0.0.1", args.port), handler) as server:
        print(f"serving {args.folder} on http://127.0.0.1:{server.server_port}/ (Ctrl-C ends)")
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
