"""The test gateway itself: it answers on its cable and protects its network."""
from netlab import GATEWAY_ADDRESS, PROTECTED_HOST, Lab


def test_gateway_answers_on_its_cable_but_its_protected_host_only_through_a_tunnel():
    with Lab() as lab:
        assert lab.client.run("ping", "-c", "1", "-W", "5", GATEWAY_ADDRESS, check=False).returncode == 0
        lab.client.ip("route", "add", "198.51.100.0/24", "via", GATEWAY_ADDRESS)
        assert lab.client.run("ping", "-c", "2", "-W", "2", PROTECTED_HOST, check=False).returncode != 0
        assert "198.51.100.1" in lab.gateway.run("ip -4 addr show lan")
