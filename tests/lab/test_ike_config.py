"""Configuration mode of ikehostd against the scripted gateway, which plays the maker's gateway:
the client runs plmxvpn and the service with logkeeper, tunmgrd and ikehostd over policy files; the
test plays the console (daemon 9) twice over: it sends DownloadTunnels, QueryPeer and Disconnect,
and a small listener on the console's port answers the login prompts and takes DownloadParams.
"""
from __future__ import annotations

import dataclasses
import json
import pathlib
import re
import struct

import pytest

import netlab
import test_ike_tunnel as ike
from netlab import CLIENT_ADDRESS, GATEWAY_ADDRESS, wait_until
from scripted_gateway import GATEWAY_PASSWORD, ScriptedGateway, make_profiles

DOWNLOAD_TUNNELS, DISCONNECT, QUERY_PEER, EXIT, RELOAD = 24, 20, 41, 22, 8
ADD = 2
USER_AUTH, DOWNLOAD_PARAMS = 30, 26
NAME_FIELD = 128
USER, PASSWORD = "alice", "wonderland"

# The console's listener (daemon 9, on its port of config.cf): each message received is one JSON line of
# the log; a UserAuth prompt is answered with the user name or, for a password prompt, the
# password, unless the listener is told to stay silent. Requests are answered with status 0.
CONSOLE = r"""
import json, socket, struct, sys, threading
log, user, password, silent, port = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == "silent", int(sys.argv[5])
RESPONSES = {0: 1, 2: 3, 4: 5, 12: 13, 26: 27, 33: 34}

def message(kind, body=b"", status=None):
    tail = body if status is None else bytes([status])
    return b"V" + struct.pack("<IIIII", 21 + len(tail), kind, 9, 2, 0) + tail

def read(conn):
    head = b""
    while len(head) < 21:
        piece = conn.recv(21 - len(head))
        if not piece:
            return None
        head += piece
    length, kind = struct.unpack("<II", head[1:9])
    body = b""
    while len(body) < length - 21:
        piece = conn.recv(length - 21 - len(body))
        if not piece:
            return None
        body += piece
    return kind, body

def note(entry):
    with open(log, "a") as f:
        f.write(json.dumps(entry) + "\n")

def serve(conn):
    with conn:
        while True:
            got = read(conn)
            if got is None:
                return
            kind, body = got
            if kind == 30:
                what, flags = struct.unpack("<HxxI", body[:8])
                method = body[8:40].rstrip(b"\0").decode()
                length = struct.unpack("<H", body[40:42])[0]
                gateway = socket.inet_ntoa(struct.pack("<I", struct.unpack("<I", body[44:48])[0])[::-1])
                note({"type": 30, "kind": what, "flags": flags, "method": method,
                      "text": body[52:52 + length].decode(errors="replace"), "gateway": gateway})
                if what == 0 and not silent:
                    answer = (password if flags & 1 else user).encode()
                    reply = struct.pack("<HHI32sHHII", 0, 0, 0, method.encode(), len(answer), 0, 0, 0) + answer
                    conn.sendall(message(30, reply))
            else:
                note({"type": kind, "words": list(struct.unpack("<%dI" % (len(body) // 4), body[:len(body) // 4 * 4]))})
                if kind in RESPONSES:
                    conn.sendall(message(RESPONSES[kind], status=0))

listener = socket.create_server(("127.0.0.1", port))
print("listening", flush=True)
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
"""

LOCAL_SG, REMOTE_SG = f"LSg_{GATEWAY_ADDRESS}", f"RSg_{GATEWAY_ADDRESS}"
BODY = LOCAL_SG.encode().ljust(NAME_FIELD, b"\0") + REMOTE_SG.encode().ljust(NAME_FIELD, b"\0") + bytes(4)


class ConfigClient(ike.IkeClient):
    """The client with the two gateway entities that the console writes for a connection, no
    security policy of its own, and the console's listener."""

    def __init__(self, lab: netlab.Lab, stage: pathlib.Path, console: str = "answer", settings: str = "",
                 debug: int = 1):
        pki = lab.root / "pki"
        pki.mkdir()
        ike.make_pki(pki, pki / "gateway")
        super().__init__(lab, stage, False, pki, settings="ikehostd.enable_udp_encap=1\n" + settings, debug=debug)
        (self.install / "netent.cf").write_text(
            f"SG {LOCAL_SG} IP {CLIENT_ADDRESS} ENABLE_IKE 1 PHASE1_ID {ike.CLIENT_ID}\n"
            f"SG {REMOTE_SG} IP {GATEWAY_ADDRESS} ENABLE_IKE 1 PHASE1_ID {GATEWAY_ADDRESS} "
            f"AUTH_METHOD SHARED_KEY SHARED_KEY_VAL {self.seal(ike.PSK)}\n")
        (self.install / "vpnsp.cf").write_text("")
        self.console_log = lab.root / "console.jsonl"
        self.console_log.touch()
        self.console = console

    def start(self) -> None:
        ports = re.findall(r"^mobile\.port=(\d+)", (self.install / "config.cf").read_text(), re.M)
        self.lab.start(self.lab.client, "python3", "-c", CONSOLE, str(self.console_log), USER, PASSWORD,
                       self.console, ports[-1], log="console.log")
        assert wait_until(lambda: "listening" in (self.lab.root / "console.log").read_text(errors="replace"))
        super().start()
        assert wait_until(lambda: self.startup() == "0", timeout=60, step=2), self.logs()

    def received(self, kind: int) -> list[dict]:
        entries = [json.loads(line) for line in self.console_log.read_text().splitlines() if line]
        return [e for e in entries if e["type"] == kind]

    def pushed(self) -> dict[str, int]:
        """The pushed tunnels by network, with their tunnel ids."""
        return {m[0]: int(m[1], 16) for m in re.findall(
            r"pushed a tunnel to the network (\S+) \(0x([0-9a-fA-F]+)\)", self.log_text())}


@pytest.fixture(scope="module")
def gateway_profile(tmp_path_factory) -> pathlib.Path:
    return make_profiles(tmp_path_factory.mktemp("pki"))[0]


def gateway_script(profile: pathlib.Path, lines: str) -> str:
    return f"profile {profile} {GATEWAY_PASSWORD}\npsk {ike.PSK}\npeer fqdn:{ike.CLIENT_ID}\n" + lines


def needs_scripted_lab(stage: pathlib.Path) -> None:
    for program in ("plmxvpn", "corvexsvc", "logkeeper", "tunmgrd", "ikehostd"):
        if not (stage / program).exists():
            pytest.skip(f"{program} is not built")


@dataclasses.dataclass
class Login:
    name: str
    script: str
    console: str
    kinds: tuple[int, ...]  # the kinds of UserAuth that the console gets, in order
    gateway: tuple[str, ...]
    client: str  # a text of the client's log
    timeout: float = 60
    debug: int = 1  # ikehostd.debug: at 5 the daemon shows the prompts, and must still keep the answers


LOGINS = [
    Login("accepted", f"xauth check {USER} {PASSWORD}\n", "answer", (0, 0, 2),
          (f"XAUTH reply user={USER} password=match", "XAUTH status 1", "XAUTH acked"), "The login at gateway"),
    Login("accepted-debug5", f"xauth check {USER} {PASSWORD}\n", "answer", (0, 0, 2),
          (f"XAUTH reply user={USER} password=match", "XAUTH status 1", "XAUTH acked"), "The login at gateway",
          debug=5),
    Login("refused", "xauth refuse\n", "answer", (0, 0, 1), (f"XAUTH reply user={USER}", "XAUTH status 0",
                                                             "XAUTH acked"), "refused the login"),
    # Nobody answers the prompt: after 35 seconds the console is told, and the gateway gets an
    # empty answer, which it refuses.
    Login("unanswered", f"xauth check {USER} {PASSWORD}\nxauth-wait 60\n", "silent", (0, 1, 1),
          ("XAUTH reply user= password=given", "XAUTH status 0"), "was not answered in time", timeout=90),
]


@pytest.mark.parametrize("login", LOGINS, ids=[login.name for login in LOGINS])
def test_the_gateways_login_goes_through_the_console(stage, gateway_profile, login):
    needs_scripted_lab(stage)
    with netlab.Lab(gateway=False) as lab, ScriptedGateway(lab, stage, gateway_script(gateway_profile, login.script)) as gw:
        gw.start()
        client = ConfigClient(lab, stage, login.console, debug=login.debug)
        try:
            client.start()
            client.request(DOWNLOAD_TUNNELS, body=BODY)
            log = lambda: client.logs() + "\ngateway:\n" + gw.output()  # noqa: E731
            for line in login.gateway:
                assert gw.wait_for(line, timeout=login.timeout), line + "\n" + log()
            assert wait_until(lambda: len(client.received(USER_AUTH)) >= len(login.kinds), timeout=30), log()
            prompts = client.received(USER_AUTH)
            assert tuple(p["kind"] for p in prompts) == login.kinds, f"{prompts}\n{log()}"
            # Name and password are asked in turn, the password hidden, both for the gateway's method.
            assert (prompts[0]["text"], prompts[0]["flags"]) == ("Enter Username:", 0), prompts
            assert all(p["gateway"] == GATEWAY_ADDRESS and p["method"] == "generic" for p in prompts), prompts
            if login.console == "answer":
                assert (prompts[1]["text"], prompts[1]["flags"]) == ("Enter generic Password:", 0xB), prompts
            assert wait_until(lambda: login.client in client.log_text(), timeout=30), log()
            assert PASSWORD not in client.log_text(), log()
            # Debug level 5 is in force: the prompts are logged (the answers never are).
            if login.debug >= 5:
                assert "asks the user: Enter Username:" in client.log_text(), log()
        finally:
            client.close()


def ip_word(text: str) -> int:
    return struct.unpack("!I", bytes(int(part) for part in text.split(".")))[0]


PUSHED = ("198.51.100.0/255.255.255.0", "203.0.113.0/255.255.255.0", "10.20.0.0/255.255.0.0")
SETTINGS = ("dns 10.1.0.53 10.1.0.54\nwins 10.1.0.137\nsetting 7\nthreshold 3\nper-reply 1\n"
            "filter allow 12 6 0-65535 80-80\n"
            "tunnel 198.51.100.0/24 esp=aes filter=12\ntunnel 203.0.113.0/24 esp=3des hash=md5\n"
            "tunnel 10.20.0.0/16 life=480\n")


def test_pushed_settings_and_tunnels_with_continuation_the_probe_and_the_notices(stage, gateway_profile):
    needs_scripted_lab(stage)
    script = gateway_script(gateway_profile, SETTINGS + "nat none\n")
    with netlab.Lab(gateway=False) as lab, ScriptedGateway(lab, stage, script) as gw:
        gw.start()
        client = ConfigClient(lab, stage)
        try:
            client.start()
            log = lambda: client.logs() + "\ngateway:\n" + gw.output()  # noqa: E731
            assert client.request(DOWNLOAD_TUNNELS, body=BODY) == "0", log()
            # The NAT report comes first; the three tunnels come one an answer, each asked again.
            assert gw.wait_for("NAT request answered"), log()
            assert gw.wait_for("SETTINGS sent tunnels=3 of 3"), log()
            assert len(gw.lines("SETTINGS request")) >= 3, log()
            assert wait_until(lambda: sorted(client.pushed()) == sorted(PUSHED), timeout=30), log()
            params = client.received(DOWNLOAD_PARAMS)
            assert params, log()
            words = params[0]["words"]
            assert words == [ip_word("10.1.0.53"), ip_word("10.1.0.54"), ip_word("10.1.0.137"), 0, 7, 3, 0,
                             ip_word(GATEWAY_ADDRESS)], words
            # The probe of a pushed tunnel's gateway is echoed.
            tunnel = client.pushed()[PUSHED[0]]
            client.request(QUERY_PEER, tunnel)
            assert gw.wait_for("PROBE received, answered"), log()
            # Disconnect ends the connection with the private notification; the tunnels go.
            assert client.request(DISCONNECT, body=BODY) == "0", log()
            assert gw.wait_for("NOTIFY received 32769 TERVANE_MOBILE_DISCONNECTED"), log()
        finally:
            client.close()


# Each case sends one datagram of its own after phase 1: with more at once, the client's slot,
# which holds two waiting datagrams, may drop one while configuration mode is still under way.
NOTIFIES = [
    pytest.param("notify suspended\n", "suspended this client's tunnels", id="suspended"),
    pytest.param("notify disconnected\n", "ended this client's connection", id="disconnected"),
    pytest.param("probe-send\n", None, id="probe"),
]


@pytest.mark.parametrize("script,text", NOTIFIES)
def test_the_gateways_private_notifications_are_taken(stage, gateway_profile, script, text):
    needs_scripted_lab(stage)
    with netlab.Lab(gateway=False) as lab, ScriptedGateway(lab, stage, gateway_script(gateway_profile, script)) as gw:
        gw.start()
        client = ConfigClient(lab, stage)
        try:
            client.start()
            client.request(DOWNLOAD_TUNNELS, body=BODY)
            if text is not None:
                assert gw.wait_for("NOTIFY sent"), client.logs() + gw.output()
                assert wait_until(lambda: text in client.log_text(), timeout=30), client.logs() + gw.output()
            if "probe-send" in script:
                # The gateway's probe gets no answer, and nothing is taken for a peer's exchange. An
                # echo would leave at once, before the notification of the disconnect that follows.
                assert gw.wait_for("PROBE sent"), gw.output()
                assert client.request(DISCONNECT, body=BODY) == "0", client.logs() + gw.output()
                assert gw.wait_for("NOTIFY received 32769"), client.logs() + gw.output()
                assert not gw.lines("PROBE received"), gw.output()
        finally:
            client.close()


def test_a_translated_client_encapsulates_its_tunnel_and_keeps_the_mapping_alive(stage, gateway_profile):
    needs_scripted_lab(stage)
    script = gateway_script(gateway_profile, "nat translated\ntunnel 198.51.100.0/24\n")
    with netlab.Lab(gateway=False) as lab, ScriptedGateway(lab, stage, script) as gw:
        gw.start()
        client = ConfigClient(lab, stage, settings="ikehostd.keep_nat_alive_interval=2\n")
        try:
            client.start()
            log = lambda: client.logs() + "\ngateway:\n" + gw.output()  # noqa: E731
            assert client.request(DOWNLOAD_TUNNELS, body=BODY) == "0", log()
            assert gw.wait_for("NAT request answered"), log()
            assert gw.wait_for(f"KEEPALIVE from {CLIENT_ADDRESS}", timeout=30), log()
            assert wait_until(lambda: PUSHED[0] in client.pushed(), timeout=30), log()
            # The pushed tunnel is negotiated for UDP encapsulation; its traffic goes to port 786.
            lab.client.ip("route", "add", "198.51.100.0/24", "via", GATEWAY_ADDRESS)
            assert client.request(ike.REKEY, client.pushed()[PUSHED[0]]) == "0", log()
            assert gw.wait_for("QUICK done"), log()
            # Pings until one leaves encapsulated: the tunnel daemon may take the tunnel a moment later.
            def encapsulated() -> list[str]:
                ike.static.pings(lab.client, "198.51.100.1")
                return gw.lines(f"ENCAPSULATED from {CLIENT_ADDRESS}")
            assert wait_until(encapsulated, timeout=30, step=1), log()
        finally:
            client.close()


def test_exit_ends_the_isakmp_sa_of_a_policy_files_record_at_the_makers_gateway(stage, gateway_profile):
    """A security policy of the policy files towards the maker's gateway: its tunnel is negotiated
    from the template, and the console's Exit deletes the ISAKMP SA at the gateway."""
    needs_scripted_lab(stage)
    script = gateway_script(gateway_profile, "nat none\nprotect 198.51.100.0/24\n")
    with netlab.Lab(gateway=False) as lab, ScriptedGateway(lab, stage, script) as gw:
        gw.start()
        client = ConfigClient(lab, stage)
        with open(client.install / "netent.cf", "a") as netent:
            netent.write(f"HOST me IP {CLIENT_ADDRESS}\nSUBNET office IP 198.51.100.0 SUBNETMASK 255.255.255.0\n")
        (client.install / "vpnsp.cf").write_text(
            "SP_HANDLE 1 SP_NAME sp VPNPOL vpn IKEPOL ike LOC_ENT_TYPE HOST LOC_ENT_NAME me "
            f"REM_ENT_TYPE SUBNET REM_ENT_NAME office LOC_SG {LOCAL_SG} REM_SG {REMOTE_SG}\n")
        try:
            client.start()
            log = lambda: client.logs() + "\ngateway:\n" + gw.output()  # noqa: E731
            # As the API library does after Startup, the console asks for a Reload: it is told to
            # forget every tunnel, then hears of each again, the template among them, whose tunnel
            # id is the record's third word.
            assert client.request(RELOAD) == "0", log()
            assert wait_until(lambda: client.received(ADD), timeout=30), log()
            template = client.received(ADD)[-1]["words"][2]
            assert client.request(ike.REKEY, template) == "0", log()
            assert gw.wait_for("QUICK done"), log()
            assert not gw.lines("DELETE received protocol=1"), log()
            assert client.request(EXIT) == "0", log()
            assert gw.wait_for("DELETE received protocol=1"), log()
        finally:
            client.close()
