"""Checks that the pytest -k selections a long lab file is split into (tests/lab/CMakeLists.txt)
take every case of the file once: a case that no selection matches would never run, one that
two match would run twice.

    check_splits.py test_file.py SELECTION...
"""
from __future__ import annotations

import collections
import subprocess
import sys


def collected(test_file: str, *selection: str) -> list[str]:
    result = subprocess.run([sys.executable, "-m", "pytest", "--collect-only", "-q", "-p", "no:cacheprovider",
                             *selection, test_file], capture_output=True, text=True)
    # 5: every case deselected, which the comparison reports.
    if result.returncode not in (0, 5):
        raise SystemExit(f"collecting {test_file} {' '.join(selection)} failed:\n{result.stdout}{result.stderr}")
    return [line for line in result.stdout.splitlines() if "::" in line]


def uncovered(test_file: str, selections: list[str]) -> list[str]:
    taken = collections.Counter()
    for selection in selections:
        taken.update(collected(test_file, "-k", selection))
    problems = [f"in no selection: {case}" for case in collected(test_file) if taken[case] == 0]
    problems += [f"in {count} selections: {case}" for case, count in taken.items() if count > 1]
    return problems


def main(argv: list[str]) -> int:
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    problems = uncovered(argv[1], argv[2:])
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
