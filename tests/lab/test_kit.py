"""The negotiator kit against the emulated gateway: both phase-1 modes and quick mode, in both
roles; the keys the kit harvests must equal those in the gateway's kernel."""
from __future__ import annotations

import pathlib
import re
import subprocess

import pytest

from netlab import CLIENT_ADDRESS, GATEWAY_ADDRESS, Lab, run, wait_until

PSK = "correct horse battery staple"
DEFAULT_PROFILE_PASSWORD = "P4rtridgeW1ng"  # the setting's default, which the stage keeps
CLIENT_ID = "client.example"

# Our own gateway: one connection towards the client, so that either side may begin.
PSK_GATEWAY = f"""
connections {{
  kit {{
    version = 1
    aggressive = yes
    remote_addrs = {CLIENT_ADDRESS}
    proposals = 3des-sha1-modp1024
    local {{
      auth = psk
      id = {GATEWAY_ADDRESS}
    }}
    remote {{
      auth = psk
      id = {CLIENT_ID}
    }}
    children {{
      office {{
        local_ts = 198.51.100.0/24
        remote_ts = {CLIENT_ADDRESS}/32
        esp_proposals = 3des-sha1-modp1024, 3des-sha1
      }}
      # Begun by the gateway, beside the client's own: not taken for a rekey of it.
      host {{
        local_ts = 198.51.100.1/32
        remote_ts = {CLIENT_ADDRESS}/32
        esp_proposals = aes128-sha1-modp1024
      }}
    }}
  }}
}}
secrets {{
  ike {{
    secret = "{PSK}"
  }}
}}
"""

RSA_GATEWAY = f"""
connections {{
  kit {{
    version = 1
    remote_addrs = {CLIENT_ADDRESS}
    proposals = 3des-sha1-modp1024
    local {{
      auth = pubkey
      certs = gateway.pem
    }}
    remote {{
      auth = pubkey
      cacerts = ca.pem
    }}
    children {{
      office {{
        local_ts = 198.51.100.0/24
        remote_ts = {CLIENT_ADDRESS}/32
        esp_proposals = 3des-sha1-modp1024, 3des-sha1
      }}
      # Begun by the gateway, beside the client's own: not taken for a rekey of it.
      host {{
        local_ts = 198.51.100.1/32
        remote_ts = {CLIENT_ADDRESS}/32
        esp_proposals = aes128-sha1-modp1024
      }}
    }}
  }}
}}
"""


def driver(stage: pathlib.Path) -> pathlib.Path:
    return stage.parent / "tests" / "kits" / "kmpapi32" / "kmp_lab_driver"


def make_pki(directory: pathlib.Path, gateway_directory: pathlib.Path) -> pathlib.Path:
    """A CA, a gateway certificate and the client's PKCS#12 profile (key, certificate, CA)."""
    def openssl(*argv: str) -> None:
        run("openssl", *argv, cwd=directory)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/C=US/O=Lab/CN=Lab CA")
    for name in ("gateway", "client"):
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
                "-subj", f"/C=US/O=Lab/CN={name}")
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-out", f"{name}.pem", "-days", "2")
    openssl("pkcs12", "-export", "-inkey", "client.key", "-in", "client.pem", "-certfile", "ca.pem",
            "-passout", "pass:profile", "-out", "profile.p12")
    # Where the gateway's IKE daemon looks for them, beside its configuration.
    for name, folder in (("ca.pem", "x509ca"), ("gateway.pem", "x509"), ("gateway.key", "private")):
        (gateway_directory / folder).mkdir(exist_ok=True)
        (gateway_directory / folder / name).write_bytes((directory / name).read_bytes())
    return directory / "profile.p12"


def kernel_keys(lab: Lab) -> dict[int, str]:
    """SPI -> the concatenated cipher and HMAC keys of each ESP state in the gateway."""
    states = lab.gateway.run("ip -s xfrm state")
    keys: dict[int, str] = {}
    for block in re.split(r"(?m)^src ", states)[1:]:
        spi = re.search(r"spi 0x([0-9a-f]+)", block)
        enc = re.search(r"enc \S+ 0x([0-9a-f]+)", block)
        auth = re.search(r"auth(?:-trunc)? \S+ 0x([0-9a-f]+)", block)
        if spi:
            keys[int(spi.group(1), 16)] = (enc.group(1) if enc else "") + (auth.group(1) if auth else "")
    return keys


AH_GATEWAY = PSK_GATEWAY.replace("esp_proposals = 3des-sha1-modp1024, 3des-sha1", "ah_proposals = sha1")
DES_GATEWAY = PSK_GATEWAY.replace("proposals = 3des-sha1-modp1024\n", "proposals = des-md5-modp768\n", 1)
IPCOMP_GATEWAY = PSK_GATEWAY.replace("esp_proposals = 3des-sha1-modp1024, 3des-sha1",
                                     "esp_proposals = aes128-sha1, null-sha1\n        ipcomp = yes")


def harvested(output: str) -> dict[int, str]:
    """SPI -> key bytes of each ESP or AH SA that the driver printed."""
    return {int(spi, 16): key for spi, key in re.findall(r"SA protocol=[23] direction=\d spi=([0-9a-f]+) keys=(\S*)", output)}


def run_pair(lab: Lab, stage: pathlib.Path, argv: list[str], gateway_commands: list[str]) -> str:
    """Runs the driver in the client namespace while the gateway runs its commands in turn."""
    name = f"driver-{len(lab.processes)}.log"
    log = lab.root / name
    process = lab.start(lab.client, str(driver(stage)), *argv, log=name)
    for command in gateway_commands:
        marker = command.split("#", 1)[1].strip()
        assert wait_until(lambda: marker in (log.read_text() if log.exists() else ""), timeout=60), log.read_text()
        lab.gateway.run(command.split("#", 1)[0] + " >/dev/null 2>&1 &")
    process.wait(timeout=120)
    output = log.read_text()
    assert process.returncode == 0, output + (lab.gateway.directory / "charon.log").read_text()[-4000:]
    return output


def check_keys(lab: Lab, output: str, expected_sas: int) -> None:
    ours = harvested(output)
    assert len(ours) == expected_sas, output
    theirs = wait_until(lambda: (k := kernel_keys(lab)) and all(spi in k for spi in ours) and k, timeout=20)
    assert theirs, lab.gateway.run("ip xfrm state")
    for spi, key in ours.items():
        assert theirs[spi] == key, (hex(spi), key, theirs[spi])


@pytest.mark.parametrize("pfs", [0, 2])
def test_aggressive_mode_with_a_preshared_key_both_roles(stage, pfs):
    with Lab(PSK_GATEWAY) as lab:
        common = ["--auth", "psk", "--psk", PSK, "--key-file", str(lab.root / "keys"),
                  "--local-id", f"fqdn:{CLIENT_ID}", "--remote-id", f"ip:{GATEWAY_ADDRESS}",
                  "--profile", str(make_pki(lab.root, lab.gateway.directory)), "--password", "profile"]
        # We begin phase 1 and quick mode, then answer the gateway's own quick mode.
        output = run_pair(lab, stage, ["--mode", "aggressive", "--role", "initiator", "--pfs", str(pfs),
                                       "--quick-responder", "1", *common],
                          ["swanctl --initiate --child host --timeout 30 # WAITING quick"])
        assert "PHASE1 done" in output and "DONE" in output
        check_keys(lab, output, 4)


def test_aggressive_mode_as_responder(stage):
    # A pre-shared-key logon needs a profile too: the default one that the install made serves.
    with Lab(PSK_GATEWAY) as lab:
        common = ["--auth", "psk", "--psk", PSK, "--key-file", str(lab.root / "keys"),
                  "--local-id", f"fqdn:{CLIENT_ID}", "--remote-id", f"ip:{GATEWAY_ADDRESS}",
                  "--profile", str(stage / "isakmp.epf"), "--password", DEFAULT_PROFILE_PASSWORD]
        output = run_pair(lab, stage, ["--mode", "aggressive", "--role", "responder", "--quick-initiator", "no",
                                       "--quick-responder", "1", *common],
                          ["swanctl --initiate --child office --timeout 30 # READY"])
        assert "PHASE1 done" in output and "DONE" in output
        check_keys(lab, output, 2)


def test_main_mode_with_rsa_signatures_both_roles(stage):
    lab = Lab(RSA_GATEWAY)
    profile = make_pki(lab.root, lab.gateway.directory)  # the gateway loads its certificate at start
    with lab:
        common = ["--auth", "rsa", "--local-id", "dn:", "--remote-id", "dn:", "--profile", str(profile),
                  "--password", "profile", "--key-file", str(lab.root / "keys")]
        output = run_pair(lab, stage, ["--mode", "main", "--role", "initiator", "--pfs", "2",
                                       "--quick-responder", "1", *common],
                          ["swanctl --initiate --child host --timeout 30 # WAITING quick"])
        check_keys(lab, output, 4)
        lab.gateway.run("swanctl --terminate --ike kit --force >/dev/null 2>&1 || true")
        output = run_pair(lab, stage, ["--mode", "main", "--role", "responder", "--quick-initiator", "no",
                                       "--quick-responder", "1", *common],
                          ["swanctl --initiate --child office --timeout 30 # READY"])
        assert "PHASE1 done" in output
        check_keys(lab, output, 2)


@pytest.mark.parametrize("cipher", ["aes", "null"])
def test_quick_mode_with_aes_or_null_and_ipcomp(stage, cipher):
    with Lab(IPCOMP_GATEWAY) as lab:
        common = ["--auth", "psk", "--psk", PSK, "--key-file", str(lab.root / "keys"),
                  "--local-id", f"fqdn:{CLIENT_ID}", "--remote-id", f"ip:{GATEWAY_ADDRESS}",
                  "--profile", str(make_pki(lab.root, lab.gateway.directory)), "--password", "profile"]
        output = run_pair(lab, stage, ["--mode", "aggressive", "--role", "initiator", "--cipher", cipher,
                                       "--ipcomp", "yes", *common], [])
        check_keys(lab, output, 2)
        cpis = re.findall(r"SA protocol=4 direction=\d spi=([0-9a-f]+)", output)
        assert len(cpis) == 2, output
        states = lab.gateway.run("ip xfrm state")
        for cpi in cpis:
            assert f"proto comp spi 0x{int(cpi, 16):08x}" in states, (cpi, states)


def test_phase_one_with_des_md5_and_group_one(stage):
    with Lab(DES_GATEWAY) as lab:
        common = ["--auth", "psk", "--psk", PSK, "--key-file", str(lab.root / "keys"),
                  "--local-id", f"fqdn:{CLIENT_ID}", "--remote-id", f"ip:{GATEWAY_ADDRESS}",
                  "--profile", str(make_pki(lab.root, lab.gateway.directory)), "--password", "profile"]
        output = run_pair(lab, stage, ["--mode", "aggressive", "--role", "initiator", "--phase1", "des-md5-modp768",
                                       *common], [])
        check_keys(lab, output, 2)


def test_quick_mode_with_ah(stage):
    with Lab(AH_GATEWAY) as lab:
        common = ["--auth", "psk", "--psk", PSK, "--key-file", str(lab.root / "keys"),
                  "--local-id", f"fqdn:{CLIENT_ID}", "--remote-id", f"ip:{GATEWAY_ADDRESS}",
                  "--profile", str(make_pki(lab.root, lab.gateway.directory)), "--password", "profile"]
        output = run_pair(lab, stage, ["--mode", "aggressive", "--role", "initiator", "--ah", "yes", *common], [])
        assert "SA protocol=2" in output, output
        check_keys(lab, output, 2)
