"""tervcert driven through a real terminal: its menu configures, shows and resets the profile."""
from __future__ import annotations

import os
import pathlib
import pty
import select
import shutil
import subprocess
import time

import pytest

STAGE = pathlib.Path(os.environ["KORVELL_STAGE"])
SOURCE = pathlib.Path(os.environ["KORVELL_SOURCE"])
MENU_END = "Please enter choice: "


class Terminal:
    """The tool on a pseudo-terminal; reads wait for a text, never for a fixed time."""

    def __init__(self, install: pathlib.Path, *argv: str):
        self.master, slave = pty.openpty()
        self.process = subprocess.Popen([str(STAGE / "tervcert"), *argv], stdin=slave, stdout=slave,
                                        stderr=slave, env={**os.environ, "VURIROZOD": str(install)},
                                        close_fds=True)
        os.close(slave)
        self.seen = ""

    def expect(self, text: str, timeout: float = 20) -> str:
        """Everything up to and including the text's next appearance."""
        deadline = time.monotonic() + timeout
        while text not in self.seen:
            left = deadline - time.monotonic()
            assert left > 0, f"waited for {text!r}, saw {self.seen!r}"
            ready, _, _ = select.select([self.master], [], [], left)
            if ready:
                try:
                    chunk = os.read(self.master, 4096).decode(errors="replace")
                except OSError:  # the tool has ended and closed the terminal
                    chunk = ""
                assert chunk or text in self.seen, f"ended before {text!r}: {self.seen!r}"
                self.seen += chunk
        at = self.seen.index(text) + len(text)
        before, self.seen = self.seen[:at], self.seen[at:]
        return before

    def send(self, line: str) -> None:
        os.write(self.master, line.encode() + b"\r")

    def end_of_input(self) -> None:
        os.write(self.master, b"\x04")

    def exit_code(self) -> int:
        code = self.process.wait(timeout=20)
        os.close(self.master)
        return code


@pytest.fixture
def install(tmp_path: pathlib.Path) -> pathlib.Path:
    """A configuration directory as an install leaves it, and a user's own profile alice.epf."""
    subprocess.run(["bash", str(SOURCE / "dist" / "make-default-profile"), str(tmp_path)], check=True)
    work = tmp_path / "pki"
    work.mkdir()

    def openssl(*argv: str) -> None:
        subprocess.run(["openssl", *argv], cwd=work, check=True, capture_output=True)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/O=Lab/CN=Lab CA")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "alice.key", "-out", "alice.csr", "-subj",
            "/O=Lab/CN=alice")
    openssl("x509", "-req", "-in", "alice.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
            "alice.pem", "-days", "2")
    openssl("pkcs12", "-export", "-inkey", "alice.key", "-in", "alice.pem", "-certfile", "ca.pem", "-passout",
            "pass:alice secret", "-out", str(tmp_path / "alice.epf"))
    shutil.rmtree(work)
    return tmp_path


def choose(terminal: Terminal, choice: str) -> str:
    terminal.send(choice)
    return terminal.expect(MENU_END)


def test_the_menu_configures_shows_and_resets_a_profile(install):
    terminal = Terminal(install)
    # No entrust.cf: the default profile, without a password.
    first = terminal.expect(MENU_END)
    assert "password" not in first and "1. Configure Entrust" in first
    shown = choose(terminal, "3")
    assert "My Certificate contains:" in shown and "default profile" in shown and "Sign_algorithm       = RSA" in shown

    # An empty profile name is asked again; the password is read without echo.
    terminal.send("1")
    terminal.expect("Enter entrust profile file (ex auser.epf)")
    terminal.send("")
    terminal.expect("Enter entrust profile file (ex auser.epf)")
    terminal.send("alice.epf")
    terminal.expect("Enter password for encrypting your private key               :")
    terminal.send("alice secret")
    configured = terminal.expect(MENU_END)
    assert "alice secret" not in configured and "Failed" not in configured, configured
    assert (install / "entrust.cf").read_text().endswith(
        "Entrust_client_ini_file=isakmp.ini\nEntrust_client_profile_file=alice.epf\nEntrust_client_password=\n")
    assert (install / "my_dn.tmp").read_text() == "SUBJECT_DN=o=Lab, cn=alice\nCA_DN=o=Lab, cn=Lab CA\n"
    assert (install / "alice.epf").stat().st_mode & 0o777 == 0o600
    shown = choose(terminal, "4")
    assert "My CA Certificate contains:" in shown and " Subject_dn           = o=Lab, cn=Lab CA" in shown
    assert "Invalid choice 7 !!!!" in choose(terminal, "7")
    terminal.send("0")
    assert terminal.exit_code() == 0

    # The next run asks for alice's password; a wrong one falls back to the default profile.
    terminal = Terminal(install)
    terminal.expect("Enter password for encrypting your private key :")
    terminal.send("wrong")
    fallback = terminal.expect(MENU_END)
    assert "Entrust error (-160). Incorrect Password supplied" in fallback
    assert "Resetting to entrust defaults..." in fallback
    assert "Entrust_client_profile_file=\n" in (install / "entrust.cf").read_text()
    # A profile that does not exist fails, and the tool resets to the defaults; a long name that
    # holds an apostrophe is read whole, to the length the tool keeps.
    name = "o'brien" + "x" * 300 + ".epf"
    terminal.send("1")
    terminal.expect("(ex auser.epf)")
    terminal.send(name)
    terminal.expect("private key               :")
    terminal.send("any")
    failed = terminal.expect(MENU_END)
    assert "o'brien" + "x" * 100 in failed and "Failed to configure Entrust" in failed
    assert "Resetting to entrust defaults..." in failed
    shown = choose(terminal, "2")
    assert "Failed" not in shown
    # The end of input ends the menu.
    terminal.end_of_input()
    assert terminal.exit_code() == 0


def test_a_login_that_fails_after_the_reset_ends_the_tool(install):
    (install / "isakmp.epf").unlink()
    terminal = Terminal(install)
    out = terminal.expect("Resetting to entrust defaults...")
    assert "isakmp.epf" in out
    terminal.expect("Failed to configure Entrust to defaults. Error: ")
    assert terminal.exit_code() == 1


def test_the_end_of_input_at_a_password_prompt_ends_the_tool(install):
    (install / "entrust.cf").write_text("Entrust_client_profile_file=alice.epf\n")
    terminal = Terminal(install)
    terminal.expect("Enter password for encrypting your private key :")
    terminal.end_of_input()
    assert terminal.exit_code() == 1


@pytest.mark.parametrize("argv, code, text", [(["convert_v60_to_v65"], 0, ""),
                                               (["convert"], 1, "Unknown command 'convert'")])
def test_the_command_form(install, argv, code, text):
    result = subprocess.run([str(STAGE / "tervcert"), *argv], env={**os.environ, "VURIROZOD": str(install)},
                            capture_output=True, text=True, timeout=20)
    assert result.returncode == code and text in result.stdout
    assert not (install / "entrust.cf").exists()
