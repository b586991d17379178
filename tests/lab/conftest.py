import os
import pathlib
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

# What Python and pytest themselves may leave here; the tests write only under their lab's root
# or pytest's tmp_path, both elsewhere.
OWN_OUTPUTS = {"__pycache__", ".pytest_cache"}


def pytest_collection_modifyitems(config, items):
    # Listing the cases (check_splits.py) makes no namespace.
    if os.geteuid() != 0 and not config.option.collectonly:
        raise pytest.UsageError("the lab tests make network namespaces and need root")


@pytest.fixture(scope="session")
def stage() -> pathlib.Path:
    return pathlib.Path(os.environ.get("KORVELL_STAGE", pathlib.Path(__file__).parents[2] / "build" / "stage"))


def entries(directory: pathlib.Path) -> set[str]:
    return {name for name in os.listdir(directory) if name not in OWN_OUTPUTS}


@pytest.fixture(scope="module", autouse=True)
def leaves_the_lab_folder_as_it_was():
    """The programs run with this folder as their working directory: a file that one of them makes
    here came from a relative (or garbled) path. It is named by its bytes, and left for a person
    to remove: it may as well be a file someone added to the tree meanwhile."""
    before = entries(HERE)
    yield
    appeared = sorted(entries(HERE) - before)
    if appeared:
        names = ", ".join(repr(os.fsencode(name)) for name in appeared)
        pytest.fail(f"the test module left new entries in {HERE}: {names}", pytrace=False)
