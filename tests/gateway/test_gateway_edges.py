"""The broker directory and site list GETs at their network edges: a redirect
never takes the kit to another directory, URLs are read as the transport
reads them, and a refused connection says what to do."""

import json

import pytest
import requests

from shared.edge_server import EdgeServer, free_port, redirect, send, stub_resolver
from zentaro.support.broker_directory import DEFAULT_BROKERS, directory_xml, site_answer

SITES = json.dumps(site_answer([{"ip": "127.0.0.1", "port": 9}])).encode()
EVIL_DIRECTORY = directory_xml([dict(DEFAULT_BROKERS[0], qsname="恶意期货")])


def answer_sites(handler):
    send(handler, 200, SITES, [("Content-Type", "application/json")])


def serve_directory(body):
    return lambda h: send(h, 200, body, [("Content-Type", "application/xml")])


GETS = {  # which URL, its path on the server, and the call that reads it
    "directory": ("qs_info_url", "/futures/ctp_address.xml", lambda cls: cls.get_qs_info()),
    "site list": ("qs_site_url", "/futgwapi/config", lambda cls: cls.get_qs_site("1001")),
}


@pytest.mark.parametrize("which", GETS)
@pytest.mark.parametrize("where", ["host", "port", "scheme"])
def test_a_redirect_never_brings_another_directory(gl, monkeypatch, which, where):
    stub_resolver(monkeypatch, {"evil.test"})
    attribute, path, read = GETS[which]
    with EdgeServer() as directory, EdgeServer() as other:
        target = {
            "host": f"http://evil.test:{other.port}",
            "port": other.url,
            "scheme": f"https://127.0.0.1:{directory.port}",
        }[where]
        directory.route(path, redirect(302, target + "/elsewhere"))
        other.default = serve_directory(EVIL_DIRECTORY) if which == "directory" else answer_sites
        monkeypatch.setattr(gl.GatewayClient, attribute, directory.url + path + "?qsidList={}")
        with pytest.raises(ValueError, match="refusing the redirect .* another scheme, host"):
            read(gl.GatewayClient)
        assert other.requests == [] and gl.GatewayClient._qs_info == {}


@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
def test_a_same_origin_redirect_of_a_get_is_followed(gl, monkeypatch, status):
    with EdgeServer() as directory:
        directory.route("/old/config", redirect(status, "/futgwapi/config"))
        directory.route("/futgwapi/config", answer_sites)
        url = directory.url + "/old/config?qsidList={}"
        monkeypatch.setattr(gl.GatewayClient, "qs_site_url", url)
        assert gl.GatewayClient.get_qs_site("1001") == [{"ip": "127.0.0.1", "port": 9}]
        assert directory.paths() == ["/old/config?qsidList=1001", "/futgwapi/config"]


@pytest.mark.parametrize(
    "url, reason",
    [
        ("http://evil.test:P\\@127.0.0.1/futures/ctp_address.xml", "backslash"),
        ("http://u:secret@127.0.0.1:9/futures/ctp_address.xml", "user name or password"),
        ("ftp://127.0.0.1/futures/ctp_address.xml", "neither https nor http"),
        ("127.0.0.1:9/futures/ctp_address.xml", "no scheme"),
    ],
)
def test_refused_directory_urls_say_why(gl, monkeypatch, url, reason):
    class NothingSent:
        def __getattr__(self, name):
            raise AssertionError(f"requests.{name} reached")

    monkeypatch.setattr(gl, "requests", NothingSent())
    monkeypatch.setattr(gl.GatewayClient, "qs_info_url", url)
    with pytest.raises(ValueError, match=reason) as caught:
        gl.GatewayClient.get_qs_info()
    assert "secret" not in str(caught.value)


def test_a_refused_local_directory_names_the_address(gl, monkeypatch):
    port = free_port()
    url = f"http://127.0.0.1:{port}/futures/ctp_address.xml"
    monkeypatch.setattr(gl.GatewayClient, "qs_info_url", url)
    with pytest.raises(requests.exceptions.ConnectionError) as caught:
        gl.GatewayClient.get_qs_info()
    notes = "\n".join(getattr(caught.value, "__notes__", []))
    assert f"127.0.0.1:{port}" in notes and "zentaro-local" in notes
