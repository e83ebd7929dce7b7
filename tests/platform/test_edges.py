"""The platform client at its network edges: redirects, the URLs it refuses,
proxies, slow answers and the hints on a failed connection. Servers on
127.0.0.1 only; test host names go there through a resolver stub."""

import json
import os
import pickle
import time
import zlib

import msgpack
import pytest
import requests

from shared.edge_server import EdgeServer, free_port, redirect, send, stub_resolver
from shared.timing import scaled

ANOTHER_ORIGIN = "refusing the redirect .* another scheme, host or port"
LOGIN_OK = json.dumps({"meta": {"code": 200}, "data": {"token": "10086.t"}}).encode()


def login_ok(handler):
    send(handler, 200, LOGIN_OK, [("Content-Type", "application/json")])


def answer_of(value, level=6):
    return pickle.dumps(zlib.compress(msgpack.packb(value), level))


class NothingSent:
    """The module's `requests`: nothing may get this far."""

    def __getattr__(self, name):
        raise AssertionError(f"requests.{name} reached")


def call(rpc, base, kind, **kw):
    """One login, refresh or service call of a client of `base`."""
    client = rpc.APIClient(base_url=base)
    if kind == "login":
        return client.login("demo", "demo-pass")
    if kind == "refresh":
        client._refresh_token = "10086.t"
        return client._get_token()

    class Cached(rpc.APIClient):
        def _get_token(self):
            return "10086.t"

    return Cached(base_url=base).instruments(**kw)


@pytest.mark.parametrize("kind", ["login", "refresh", "service"])
@pytest.mark.parametrize("where", ["host", "port", "scheme"])
def test_no_redirect_leaves_the_origin(rpc, monkeypatch, kind, where):
    stub_resolver(monkeypatch, {"evil.test"})
    with EdgeServer() as origin, EdgeServer() as other:
        target = {
            "host": f"http://evil.test:{other.port}/sdk/",
            "port": f"{other.url}/sdk/",
            "scheme": f"https://127.0.0.1:{origin.port}/sdk/",
        }[where]
        for path in ("/sdk/login", "/sdk/api/sdk_instruments"):
            origin.route(path, redirect(307, target + path[len("/sdk/") :]))
        other.default = login_ok
        with pytest.raises(ValueError, match=ANOTHER_ORIGIN):
            call(rpc, origin.url + "/sdk/", kind)
        assert other.requests == [] and len(origin.requests) == 1


@pytest.mark.parametrize("status, followed", [(307, True), (308, True), (302, False)])
def test_a_same_origin_redirect_keeps_the_request_or_is_refused(rpc, status, followed):
    with EdgeServer() as origin:
        origin.route("/sdk/login", redirect(status, "/sdk/v2/login"))
        origin.route("/sdk/v2/login", login_ok)
        if followed:
            assert call(rpc, origin.url + "/sdk/", "login") is True
            (_, _, first), (method, _, again) = origin.requests
            assert method == "POST" and again == first  # the same body, to the same server
        else:
            with pytest.raises(ValueError, match="turn this request into a GET"):
                call(rpc, origin.url + "/sdk/", "login")
            assert origin.paths() == ["/sdk/login"]


@pytest.mark.parametrize(
    "url, reason",
    [
        ("http://evil.test:P\\@127.0.0.1/sdk/", "backslash"),
        ("http://user:secret@127.0.0.1:9/sdk/", "user name or password"),
        ("127.0.0.1:9/sdk/", "no scheme"),
        ("https://", "no host"),
        ("ftp://127.0.0.1/sdk/", "scheme 'ftp' is neither https nor http"),
        ("http://example.com/sdk/", "only https is allowed"),
        ("http://127.0.0.1:99999/sdk/", "bad host or port"),
    ],
)
def test_refused_urls_say_which_and_why(rpc, monkeypatch, url, reason):
    monkeypatch.setattr(rpc, "requests", NothingSent())
    for kind in ("login", "refresh", "service"):
        with pytest.raises(ValueError, match="refusing to connect to '") as caught:
            call(rpc, url, kind)
        message = str(caught.value)
        assert reason in message and "secret" not in message
        assert url.split("@")[-1][:12] in message  # the URL itself, user info masked


@pytest.mark.parametrize("variable", ["HTTP_PROXY", "ALL_PROXY", "http_proxy"])
def test_plain_http_to_this_machine_never_goes_through_a_proxy(rpc, monkeypatch, variable):
    with EdgeServer() as platform, EdgeServer() as proxy:
        for name in ("NO_PROXY", "no_proxy"):
            monkeypatch.delenv(name, raising=False)
        monkeypatch.setenv(variable, proxy.url)
        platform.default = proxy.default = login_ok
        assert call(rpc, platform.url + "/sdk/", "login") is True
        assert proxy.requests == [] and platform.paths() == ["/sdk/login"]


def drip(handler, interval=1.5, drops=4):
    """Promises 100 bytes and sends one every `interval` seconds (a few, then gives up)."""
    handler.send_response(200)
    handler.send_header("Content-Length", "100")
    handler.end_headers()
    handler.wfile.flush()
    for _ in range(drops):
        handler.wfile.write(b"x")
        handler.wfile.flush()
        time.sleep(interval)


def test_a_trickling_answer_is_given_up_near_the_time_out(rpc):
    with EdgeServer() as platform:
        platform.route("/sdk/api/sdk_instruments", drip)
        start = time.monotonic()
        with pytest.raises(requests.exceptions.ReadTimeout, match="slower than"):
            call(rpc, platform.url + "/sdk/", "service", _timeout=2, _timeout_retry=0)
        # Given up after a stretch of the time-out, plus at most one more read.
        assert time.monotonic() - start < scaled(2 * 2) + 1


def test_a_large_answer_that_keeps_flowing_is_never_cut(rpc):
    blob = os.urandom(20 << 20)
    body = answer_of(blob, level=1)

    def steady(handler):  # about 8 MB/s: some 2.5 s, longer than the 1 s time-out
        handler.send_response(200)
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        step = 256 << 10
        for start in range(0, len(body), step):
            handler.wfile.write(body[start : start + step])
            time.sleep(0.03)

    with EdgeServer() as platform:
        platform.route("/sdk/api/sdk_instruments", steady)
        assert call(rpc, platform.url + "/sdk/", "service", _timeout=1, _timeout_retry=0) == blob


def test_a_failed_connection_says_what_to_do(rpc, monkeypatch):
    # The built-in address cannot be resolved: the exception keeps its type
    # and carries a hint.
    default = rpc.APIClient.base_url
    host = default.split("/")[2]
    stub_resolver(monkeypatch, set(), unresolvable={host})
    with pytest.raises(requests.exceptions.ConnectionError) as caught:
        call(rpc, None, "login")
    notes = "\n".join(getattr(caught.value, "__notes__", []))
    assert "ZENTARO_URL" in notes and "zentaro-local" in notes and default in notes
    # Nothing listens at a platform URL on this machine.
    port = free_port()
    for kind in ("login", "service"):
        with pytest.raises(requests.exceptions.ConnectionError) as caught:
            call(rpc, f"http://127.0.0.1:{port}/sdk/", kind)
        notes = "\n".join(getattr(caught.value, "__notes__", []))
        assert f"127.0.0.1:{port}" in notes and "zentaro-local" in notes
