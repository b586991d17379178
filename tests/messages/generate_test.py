"""The catalogue generator refuses what would lose a text, and puts each text where the
renderer looks for it."""
import os
import pathlib
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

GENERATOR = os.environ.get("KORVELL_GENERATOR",
                           str(pathlib.Path(__file__).resolve().parents[2] / "messages" / "generate.py"))

# Every catalogue needs row 0 of the code tables.
BASE = "resource Unknown 4601805 unknown\n"

FILES = ["InfoDictionary.xml", "NoteDictionary.xml", "WarningDictionary.xml", "ErrorDictionary.xml",
         "AlertDictionary.xml", "CritDictionary.xml", "EmerDictionary.xml", "DudodaVIZDictionary.xml",
         "UserDictionary.xml", "ParamDictionary.xml", "ResourceDictionary.xml"]


def generate(*catalogues):
    """Runs the generator over catalogue files; (return code, stderr, output directory)."""
    work = pathlib.Path(tempfile.mkdtemp())
    source = work / "messages"
    source.mkdir()
    for i, text in enumerate(catalogues):
        (source / f"part{i}.msg").write_text(text, encoding="utf-8")
    result = subprocess.run([sys.executable, GENERATOR, "--catalogue", str(source),
                             "--header", str(work / "catalogue.h"), "--dictionaries", str(work / "en")],
                            capture_output=True, text=True, check=False)
    return result.returncode, result.stderr, work


def texts(path):
    root = ET.parse(path).getroot()
    return root, {int(t.get("id")): t.text for t in root.findall("text")}


class Refusals(unittest.TestCase):
    def test_a_catalogue_that_would_lose_a_text_is_refused(self):
        cases = [
            ("a number given twice in two files",
             [BASE + "event A 4630001 one\n", "event B 4630001 two\n"], "already defined"),
            ("a symbol given twice", [BASE + "event A 4630001 one\nevent A 4630002 two\n"], "already defined"),
            ("a gap in the placeholders", [BASE + "event A 4630001 from %1 to %3\n"], "without %2"),
            ("a second placeholder without the first", [BASE + "event A 4630001 only %2\n"], "without %1"),
            ("a placeholder beyond %7", [BASE + "event A 4630001 %1 and %10\n"], "not a placeholder"),
            ("a parameter name without its separator", [BASE + "param P 4606001 name\n"], '", "'),
            ("an event outside the event ranges", [BASE + "event A 4690001 text\n"], "outside"),
            ("an event without text", [BASE + "event A 4630001\n"], "no text"),
            ("a reason whose row has no text", [BASE + "reason R 4605014\n"], "4601837"),
            ("a reason that contradicts its row's resource",
             [BASE + "resource X 4601837 out of memory\nreason R 4605014 no memory\n"], "differs"),
            ("row 0 of the code tables without text", ["event A 4630001 text\n"], "4601805"),
            ("an alias of an entry that does not exist", [BASE + "alias event B A\n"], "names no event"),
            ("an alias of another kind's entry",
             [BASE + "param A 4606001 \", a\"\nalias event B A\n"], "names no event"),
            ("an alias that takes a symbol in use",
             [BASE + "event A 4630001 a\nevent B 4630002 b\nalias event B A\n"], "already defined"),
        ]
        for what, catalogues, message in cases:
            with self.subTest(what):
                code, err, _ = generate(*catalogues)
                self.assertEqual(code, 1, err)
                self.assertIn(message, err)


class Placement(unittest.TestCase):
    def test_each_text_lands_in_the_dictionary_the_renderer_reads(self):
        code, err, work = generate(BASE + "\n".join([
            "event Info 4610001 started",
            "event Warn 4630516 key %1 set twice, %3 used and %2 ignored",
            "event Product 4680001 connected",
            'param Key 4606087 ", key"',
            "reason Memory 4605014 not enough memory",
            "code Failed 4604002 failed",
            "resource Text 4601000 \" padded \"",
            "facility Runtime 4600044",
        ]) + "\n")
        self.assertEqual(code, 0, err)
        directory = work / "en"
        self.assertEqual(sorted(p.name for p in directory.iterdir()), sorted(FILES))

        root, info = texts(directory / "InfoDictionary.xml")
        self.assertEqual((int(root.get("base")), info), (4619999 - 10000, {4610001: "started"}))
        _, warn = texts(directory / "WarningDictionary.xml")
        self.assertIn(4630516, warn)
        root, product = texts(directory / "DudodaVIZDictionary.xml")
        self.assertEqual(product, {4680001: "connected"})
        self.assertEqual(int(root.get("base")), 4680000)

        root, params = texts(directory / "ParamDictionary.xml")
        self.assertEqual(params, {4606087: ", key"})
        self.assertEqual(int(root.get("names")), 88)  # ids 4606000 to 4606087 may be shown

        # Coded values are shown through their table row's resource string.
        _, resources = texts(directory / "ResourceDictionary.xml")
        self.assertEqual(resources[4601837], "not enough memory")  # reason row 14
        self.assertEqual(resources[4601848], "failed")             # second code row 2
        self.assertEqual(resources[4601000], " padded ")
        # The user dictionary is the users' own: nothing of ours may shadow the parameter names.
        _, user = texts(directory / "UserDictionary.xml")
        self.assertEqual(user, {})

        header = (work / "catalogue.h").read_text()
        self.assertIn("inline constexpr Id Memory{4605014};", header)
        self.assertIn("kReasonRows[]", header)

    def test_an_alias_names_the_same_entry_and_adds_no_text(self):
        code, err, work = generate(BASE + "event Shared 4630001 a line is refused\n",
                                   "alias event OwnName Shared\n")
        self.assertEqual(code, 0, err)
        self.assertIn("inline constexpr Id OwnName = Shared;", (work / "catalogue.h").read_text())
        _, warn = texts(work / "en" / "WarningDictionary.xml")
        self.assertEqual(warn, {4630001: "a line is refused"})

    def test_every_file_covers_its_last_id_and_not_its_base(self):
        code, err, work = generate(BASE + "event A 4630001 a\nevent B 4630400 b\n")
        self.assertEqual(code, 0, err)
        for name in FILES:
            root, entries = texts(work / "en" / name)
            base, count = int(root.get("base")), int(root.get("count"))
            for number in entries:
                self.assertTrue(base < number < base + count, (name, number))


if __name__ == "__main__":
    unittest.main()
