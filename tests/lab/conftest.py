import os
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))


def pytest_collection_modifyitems(config, items):
    if os.geteuid() != 0:
        raise pytest.UsageError("the lab tests make network namespaces and need root")


@pytest.fixture(scope="session")
def stage() -> pathlib.Path:
    return pathlib.Path(os.environ.get("KORVELL_STAGE", pathlib.Path(__file__).parents[2] / "build" / "stage"))
