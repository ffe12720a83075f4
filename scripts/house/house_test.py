"""The house checks fail on a new break, on a site above its count and on
a listed break that is gone, and pass the tree as it is."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def run(check, root):
    p = subprocess.run([sys.executable, os.path.join(HERE, "check_%s.py" % check), root],
                       capture_output=True, text=True)
    return p.returncode, p.stdout


def tree(files):
    d = tempfile.TemporaryDirectory()
    for path, text in files.items():
        full = os.path.join(d.name, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as fh:
            fh.write(text)
    return d


class HouseChecks(unittest.TestCase):
    def test_the_tree_passes_both(self):
        for check in ("layers", "tokens"):
            rc, out = run(check, ROOT)
            self.assertEqual(rc, 0, out)

    def test_a_new_layer_break_fails_and_names_the_include(self):
        with tree({"base/low.h": '#include "pkg/corvlet/high.h"\n', "pkg/corvlet/high.h": "",
                   "base/low_test.cc": '#include "pkg/corvlet/high.h"\n'}) as d:
            rc, out = run("layers", d)
        self.assertEqual(rc, 1)
        self.assertIn("base/low.h -> pkg/corvlet/high.h", out)
        self.assertNotIn("low_test.cc", out)  # tests may include anything
        # Every break listed as allowed that the fixture lacks is reported gone.
        self.assertIn("are gone", out)

    def test_an_unplaced_folder_fails(self):
        with tree({"pkg/newfolder/a.h": ""}) as d:
            rc, out = run("layers", d)
        self.assertEqual(rc, 1)
        self.assertIn("pkg/newfolder", out)

    def test_each_token_rule_fails_where_it_is_not_listed(self):
        cases = {
            "raw-mutex": "std::mutex mu;\n",
            "sleep": "void F() { std::this_thread::sleep_for(x); }\n",
            "clock-read": "auto t = std::chrono::steady_clock::now();\n",
            "error-text": 'bool F(const S& s) { return s.message() == "gone"; }\n',
            "pem-walk": 'const char* k = "-----BEGIN CERTIFICATE-----";\n',
            "string-helper": "std::string Lower(std::string s) { return s; }\n",
            "detach": "void F(std::thread t) { t.detach(); }\n",
        }
        for rule, text in cases.items():
            with tree({"pkg/util/a.cc": text, "pkg/util/a_test.cc": text}) as d:
                rc, out = run("tokens", d)
            self.assertEqual(rc, 1, rule)
            self.assertIn("pkg/util/a.cc: 1 of rule %s" % rule, out)
            self.assertNotIn("a_test.cc:", out)


if __name__ == "__main__":
    unittest.main()
