"""Static tunnels for the lab: the client's vpn.cf line and the gateway's hand-keyed half of it.

The gateway is keyed with `ip xfrm`, the client with a vpn.cf line whose key fields are sealed by
the installation's own key store (its master key is made at the first seal, never a fixed one): the
caller passes the sealing as a function of the key's text. Both halves come from the same keys.
"""
from __future__ import annotations

import dataclasses
import os
from typing import Callable

from netlab import CLIENT_ADDRESS, GATEWAY_ADDRESS

PROTECTED_NETWORK, PROTECTED_MASK = "198.51.100.0", "255.255.255.0"

# Seals a key field's plain text ("0x" and the key in hexadecimal) into vpn.cf's form.
Seal = Callable[[str], str]


@dataclasses.dataclass(frozen=True)
class Transform:
    """One row of the table of hand-keyed tunnels."""

    name: str
    ah: str = "AH_NONE"
    esp: str = "ESP_NONE"
    cipher: str | None = None  # ip xfrm's name, None for no ESP cipher
    cipher_key: int = 0
    auth: str | None = None  # ip xfrm's name of the HMAC
    auth_key: int = 0
    transport: bool = False

    @property
    def has_esp(self) -> bool:
        return self.esp != "ESP_NONE"

    @property
    def has_ah(self) -> bool:
        return self.ah != "AH_NONE"


MD5, SHA1 = ("hmac(md5)", 16), ("hmac(sha1)", 20)
AES, DES3, DES, NULL = "cbc(aes)", "cbc(des3_ede)", "cbc(des)", "ecb(cipher_null)"

TRANSFORMS = [
    Transform("esp-aes128-sha1", esp="ESP_AES_SHA1", cipher=AES, cipher_key=16, auth=SHA1[0], auth_key=20),
    Transform("esp-aes256-md5", esp="ESP_AES_MD5", cipher=AES, cipher_key=32, auth=MD5[0], auth_key=16),
    Transform("esp-3des-sha1", esp="ESP_3DES_SHA1", cipher=DES3, cipher_key=24, auth=SHA1[0], auth_key=20),
    Transform("esp-3des-md5", esp="ESP_3DES_MD5", cipher=DES3, cipher_key=24, auth=MD5[0], auth_key=16),
    Transform("esp-des-sha1", esp="ESP_DES_SHA1", cipher=DES, cipher_key=8, auth=SHA1[0], auth_key=20),
    Transform("esp-des-md5", esp="ESP_DES_MD5", cipher=DES, cipher_key=8, auth=MD5[0], auth_key=16),
    Transform("esp-null-sha1", esp="ESP_NULL_SHA1", cipher=NULL, auth=SHA1[0], auth_key=20),
    Transform("esp-null-md5", esp="ESP_NULL_MD5", cipher=NULL, auth=MD5[0], auth_key=16),
    Transform("ah-md5", ah="AH_MD5", auth=MD5[0], auth_key=16),
    Transform("ah-sha1", ah="AH_SHA1", auth=SHA1[0], auth_key=20),
    Transform("ah-sha1-esp-aes", ah="AH_SHA1", esp="ESP_AES", cipher=AES, cipher_key=16, auth=SHA1[0], auth_key=20),
    Transform("transport-esp-aes128-sha1", esp="ESP_AES_SHA1", cipher=AES, cipher_key=16, auth=SHA1[0],
              auth_key=20, transport=True),
]


@dataclasses.dataclass
class Keys:
    """The keys and SPIs of both directions; inbound is the gateway's outbound."""

    transform: Transform
    auth_in: bytes
    auth_out: bytes
    cipher_in: bytes
    cipher_out: bytes
    spi_in: int = 0x1001
    spi_out: int = 0x1002
    ah_spi_in: int = 0x2001
    ah_spi_out: int = 0x2002

    @classmethod
    def random(cls, transform: Transform) -> "Keys":
        auth = max(transform.auth_key, 16)
        cipher = max(transform.cipher_key, 8)
        return cls(transform, os.urandom(auth), os.urandom(auth), os.urandom(cipher), os.urandom(cipher))


def _direction(keys: Keys, network: str, mask: str, inbound: bool, seal: Seal) -> list[str]:
    t = keys.transform
    auth = keys.auth_in if inbound else keys.auth_out
    cipher = keys.cipher_in if inbound else keys.cipher_out
    fields = [network, mask, t.ah, f"0x{(keys.ah_spi_in if inbound else keys.ah_spi_out):x}", seal("0x" + auth.hex()),
              t.esp, f"0x{(keys.spi_in if inbound else keys.spi_out):x}"]
    if t.cipher == DES3:
        fields += [seal("0x" + cipher[i:i + 8].hex()) for i in (0, 8, 16)]
    else:
        fields.append(seal("0x" + (cipher[:t.cipher_key] if t.cipher_key else cipher).hex()))
    return fields


def vpn_cf_line(keys: Keys, seal: Seal, handle: int = 1) -> str:
    """The client's line: end point 1 is the client, the first direction group is inbound."""
    t = keys.transform
    if t.transport:
        remote, remote_mask = GATEWAY_ADDRESS, "255.255.255.255"
    else:
        remote, remote_mask = PROTECTED_NETWORK, PROTECTED_MASK
    fields = [str(handle), "2", "0", "-", CLIENT_ADDRESS, GATEWAY_ADDRESS, "0",
              "TRANSPORT" if t.transport else "TUNNEL", "-", "-", "-", "-"]
    fields += _direction(keys, CLIENT_ADDRESS, "255.255.255.255", inbound=True, seal=seal)
    fields += _direction(keys, remote, remote_mask, inbound=False, seal=seal)
    return " ".join(fields)


def gateway_commands(keys: Keys) -> list[str]:
    """The gateway's half: its states for both directions and its policies."""
    t = keys.transform
    mode = "transport" if t.transport else "tunnel"
    commands: list[str] = []
    for src, dst, spi, ah_spi, auth, cipher in (
            (GATEWAY_ADDRESS, CLIENT_ADDRESS, keys.spi_in, keys.ah_spi_in, keys.auth_in, keys.cipher_in),
            (CLIENT_ADDRESS, GATEWAY_ADDRESS, keys.spi_out, keys.ah_spi_out, keys.auth_out, keys.cipher_out)):
        if t.has_esp:
            line = f"ip xfrm state add src {src} dst {dst} proto esp spi 0x{spi:x} mode {mode}"
            key = cipher[:t.cipher_key].hex() if t.cipher_key else ""
            line += f" enc '{t.cipher}' 0x{key}" if key else f" enc '{t.cipher}' ''"
            if not t.has_ah and t.auth:
                line += f" auth-trunc '{t.auth}' 0x{auth[:t.auth_key].hex()} 96"
            commands.append(line)
        if t.has_ah:
            # With ESP the AH header covers the outer header of the ESP tunnel packet.
            ah_mode = "transport" if t.has_esp else mode
            commands.append(f"ip xfrm state add src {src} dst {dst} proto ah spi 0x{ah_spi:x} mode {ah_mode}"
                            f" auth-trunc '{t.auth}' 0x{auth[:t.auth_key].hex()} 96")
    local = GATEWAY_ADDRESS if t.transport else "198.51.100.0/24"
    for direction, src, dst, a, b in (("out", local, CLIENT_ADDRESS, GATEWAY_ADDRESS, CLIENT_ADDRESS),
                                      ("in", CLIENT_ADDRESS, local, CLIENT_ADDRESS, GATEWAY_ADDRESS)):
        templates = []
        if t.has_esp:
            templates.append(f"tmpl src {a} dst {b} proto esp mode {mode}")
        if t.has_ah:
            templates.append(f"tmpl src {a} dst {b} proto ah mode {'transport' if t.has_esp else mode}")
        priority = "priority 1000" if direction == "in" else ""
        commands.append(f"ip xfrm policy add src {src} dst {dst} dir {direction} {priority} " + " ".join(templates))
    return commands
