"""The console with a certificate, as a user meets it under Xvfb with the whole service and the lab
gateway in main mode with certificates: a first logon by password; Configure Certificate on the
Options page switches to the user's own profile, which writes entrust.cf and my_dn.tmp as the
certificate utilities do; the next logon asks for the certificate password; a new gateway then
authenticates with the certificate, and Connect carries a ping. Screenshots land in
build/screenshots/lab/."""
from __future__ import annotations

import contextlib
import pathlib
import shutil
import subprocess

import pytest

import netlab
import test_ike_tunnel as ike
from desktop import Desktop
from netlab import GATEWAY_ADDRESS, run, wait_until
from test_console import (LOGON, NEW_USER, PASSWORD, SHEET, SHOTS, TITLE, TUNNEL, Console, disconnect_first_row,
                          first_logon, log_text, pings)
from test_vantaapi import ACCOUNT, GROUP, Client, ensure_account

PROFILE = "user.epf"
CERT_PASSWORD = "cert logon 42"  # not the default profile's password, which ikehostd refuses for a profile of one's own
CLIENT_SUBJECT = "c=US, o=Lab, cn=client"
GATEWAY_SUBJECT = "c=US, o=Lab, cn=gateway"
CERTIFICATE = "Configure Certificate"


@contextlib.contextmanager
def console_on_certificate_gateway(stage):
    """The whole service and a desktop for the console, against the lab gateway that takes only
    certificates of the lab's CA; the user's own profile lies in the install directory."""
    for program in ("plmxvpn", "corvexsvc", "vpnconsole"):
        if not (stage / program).exists():
            pytest.skip(f"{program} is not built")
    if not pathlib.Path("/var/cache/ipsec-test-gateway/initrd").exists():
        pytest.skip("the lab gateway is not installed (tests/lab/gateway install)")
    ensure_account()
    lab = netlab.Lab(ike.gateway_config(True, esp="3des-sha1-modp1024"))
    ike.make_pki(lab.root, lab.gateway.directory)
    with contextlib.ExitStack() as stack:
        stack.enter_context(lab)
        desktop = stack.enter_context(Desktop(SHOTS))
        client = Client(lab, stage)
        profile = client.install / PROFILE
        run("openssl", "pkcs12", "-export", "-inkey", "client.key", "-in", "client.pem", "-certfile", "ca.pem",
            "-passout", f"pass:{CERT_PASSWORD}", "-out", str(profile), cwd=lab.root)
        shutil.chown(profile, user=ACCOUNT, group=GROUP)  # the user's own file, which configuring protects
        # The default profile, which the console opens before it switches, as installed for the group.
        shutil.chown(client.install / "isakmp.epf", group=GROUP)
        (client.install / "isakmp.epf").chmod(0o640)
        try:
            client.start()
            yield client, Console(desktop, lab.client, client.install, client.home)
        finally:
            client.close()


def configure_certificate(console: Console) -> None:
    """Options, Configure Certificate, Configure new certificate: the profile's name and password."""
    desktop = console.desktop
    desktop.key("alt+i")  # Options
    desktop.key("alt+r")  # Configure Certificate
    if not wait_until(lambda: desktop.windows(CERTIFICATE), timeout=30):
        raise AssertionError(f"no {CERTIFICATE!r}, see {desktop.shot('certificate-refused')}")
    desktop.key("alt+n")  # Configure new certificate
    desktop.wait_window("Certificate Profile")
    desktop.type(PROFILE)
    desktop.key("Return")
    desktop.wait_window("Certificate Password")
    desktop.type(CERT_PASSWORD)
    desktop.key("Return")
    box = desktop.wait_window(TITLE, count=2)  # "Your certificate is now configured."
    desktop.shot("certificate-configured")
    desktop.press_in(box, "Return")
    desktop.wait_window(CERTIFICATE)
    desktop.shot("certificate-dialog")
    desktop.key("Return")  # OK, which has the focus again
    desktop.wait_gone(CERTIFICATE)


def new_certificate_gateway(desktop: Desktop) -> None:
    """New gateway: Download VPN Policy off; the certificate, which a certificate logon chooses, with
    its subject as the client's id; the gateway's subject as its id; VERY STRONG; one tunnel."""
    desktop.key("alt+n")
    desktop.wait_window(SHEET)
    desktop.type(GATEWAY_ADDRESS)
    desktop.key("alt+d")
    desktop.shot("certificate-gateway")
    desktop.key("alt+v")  # Advanced: the gateway's phase-1 id has the focus
    desktop.type(GATEWAY_SUBJECT)
    desktop.key("alt+i", "End")
    desktop.key("alt+t", "alt+w")
    desktop.wait_window(TUNNEL)
    desktop.type("office")
    desktop.key("alt+a")
    desktop.type("198.51.100.0")
    desktop.key("alt+m", "ctrl+a")
    desktop.type("255.255.255.0")
    desktop.key("alt+v", "End")
    desktop.key("Return")
    desktop.wait_gone(TUNNEL)
    desktop.wait_window(SHEET)
    desktop.key("alt+g", "alt+a", "Return")
    desktop.wait_gone(SHEET)
    desktop.wait_window(TITLE)


def ends(console: subprocess.Popen, client: Client, desktop: Desktop, name: str) -> None:
    """The console ends after Log Off; else the screen as it stands is kept under `name`."""
    try:
        console.wait(timeout=60)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"the console stays: {desktop.shot(name)}\n{desktop.titles()}\n"
                             f"{log_text(client.install)[-4000:]}{client.logs()}") from None
    assert console.returncode == 0, console.stdout.read()


def test_a_certificate_logon_connects_a_certificate_gateway_that_carries_a_ping(stage):
    with console_on_certificate_gateway(stage) as (client, console):
        desktop, lab = console.desktop, client.lab
        started = console.start()
        first_logon(console)
        configure_certificate(console)
        entrust = (console.install / "entrust.cf").read_text()
        assert f"Entrust_client_ini_file=isakmp.ini\nEntrust_client_profile_file={PROFILE}\n" in entrust, entrust
        assert (console.install / "my_dn.tmp").read_text().startswith(f"SUBJECT_DN={CLIENT_SUBJECT}\n")
        assert CERT_PASSWORD not in entrust
        desktop.wait_window(TITLE)
        desktop.shot("certificate-restarted")
        desktop.key("alt+l")  # Log Off
        ends(started, client, desktop, "certificate-log-off")

        # The next logon is a certificate logon: the logon password and the profile's.
        again = console.start()
        desktop.wait_window(LOGON)
        desktop.type(PASSWORD)
        desktop.key("alt+c")
        desktop.type(CERT_PASSWORD)
        desktop.shot("certificate-logon")
        desktop.key("Return")
        # A user whose data holds nothing yet is still new: the password is set again.
        assert wait_until(lambda: desktop.windows(TITLE) or desktop.windows(NEW_USER), timeout=60), desktop.titles()
        if desktop.windows(NEW_USER):
            desktop.wait_window(NEW_USER)
            desktop.type(PASSWORD)
            desktop.key("Return")
        desktop.wait_window(TITLE)
        new_certificate_gateway(desktop)
        desktop.key("alt+s", "Home", "alt+c")
        assert wait_until(lambda: pings(lab), timeout=90), log_text(console.install)[-3000:] + client.logs()
        desktop.shot("certificate-connected")
        disconnect_first_row(console, lab)
        desktop.key("alt+l")
        ends(again, client, desktop, "certificate-final-log-off")
