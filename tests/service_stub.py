"""A small analysis service for the tests: an HTTP server on 127.0.0.1 (ephemeral
port) that answers exactly the given answers, one request each, and records what it
received."""

import http.server
import json
import threading


class ServiceStub:
    """with ServiceStub([(200, {...})]) as service: ... service.url, service.requests

    Each answer is (status, body) or (status, body, headers); a body that is not
    bytes is sent as JSON. The server stops after the last answer (or when a request
    does not come within timeout seconds)."""

    def __init__(self, answers, timeout=10.0):
        self.requests = []
        self._answers = [answer if len(answer) == 3 else (*answer, {}) for answer in answers]
        stub = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                stub.requests.append({"path": self.path, "headers": self.headers, "body": body})
                status, payload, headers = stub._answers[len(stub.requests) - 1]
                data = payload if isinstance(payload, bytes) else json.dumps(payload).encode("utf-8")
                self.send_response(status)
                for name, value in {"Content-Type": "application/json", **headers}.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self._server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self._server.timeout = timeout
        self.url = f"http://127.0.0.1:{self._server.server_port}/analyse"
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def _serve(self):
        for _ in self._answers:
            self._server.handle_request()

    def json_bodies(self):
        return [json.loads(request["body"]) for request in self.requests]

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc_info):
        self._thread.join(timeout=self._server.timeout * (len(self._answers) + 1))
        self._server.server_close()
