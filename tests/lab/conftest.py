import os
import pathlib
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

# What Python and pytest themselves may leave here; the tests write only under their lab's root
# or pytest's tmp_path, both elsewhere.
OWN_OUTPUTS = {"__pycache__", ".pytest_cache"}


# With this set (make test, make faults, make tsan), a case that skips itself fails instead: a lab
# run that skipped a case because a program, the gateway or a tool was missing proved nothing. A case
# marked may_skip names a limit of the machine itself, and its skip stands.
NO_SKIPS = "KORVELL_LAB_NO_SKIPS"


def pytest_configure(config):
    config.addinivalue_line("markers", "may_skip: the case's skip stands even where skips fail the run")


def fail_a_skip(report, node=None) -> None:
    if (not os.environ.get(NO_SKIPS) or not report.skipped or hasattr(report, "wasxfail")
            or (node is not None and node.get_closest_marker("may_skip") is not None)):
        return
    reason = report.longrepr[-1] if isinstance(report.longrepr, tuple) else report.longrepr
    report.outcome = "failed"
    report.longrepr = f"skipped while {NO_SKIPS} is set: {reason}"


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    fail_a_skip(outcome.get_result(), item)


@pytest.hookimpl(hookwrapper=True)
def pytest_make_collect_report(collector):
    outcome = yield
    fail_a_skip(outcome.get_result())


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
