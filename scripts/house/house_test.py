"""The house checks fail on a new break, on a site above its count, on a
listed break that is gone and on a list raised since the base commit, and
pass the tree as it is."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import house  # noqa: E402
from check_layers import parse_break  # noqa: E402
from check_tokens import parse_site  # noqa: E402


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
        # A folder new under a known top, and a top-level folder never seen.
        for path, named in (("pkg/newfolder/a.h", "pkg/newfolder"), ("newtop/a.h", "newtop")):
            with tree({path: ""}) as d:
                rc, out = run("layers", d)
            self.assertEqual(rc, 1, path)
            self.assertIn(named, out)

    def test_each_token_rule_fails_where_it_is_not_listed(self):
        cases = [
            ("raw-mutex", "std::mutex mu;\n"),
            ("raw-mutex", "std::shared_timed_mutex mu;\n"),
            ("raw-mutex", "std::recursive_timed_mutex mu;\n"),
            ("sleep", "void F() { std::this_thread::sleep_for(x); }\n"),
            ("sleep", "void F() { std::this_thread::sleep_until(t); }\n"),
            ("clock-read", "auto t = std::chrono::steady_clock::now();\n"),
            ("clock-read", "using Clock = std::chrono::steady_clock;\nauto t = Clock::now();\n"),
            ("error-text", 'bool F(const S& s) { return s.message() == "gone"; }\n'),
            ("error-text", 'bool F(const S& s) {\n  auto m = s.message();\n  return m.find("gone") != 0;\n}\n'),
            ("pem-walk", 'const char* k = "-----BEGIN CERTIFICATE-----";\n'),
            ("string-helper", "std::string Lower(std::string s) { return s; }\n"),
            ("detach", "void F(std::thread t) { t.detach(); }\n"),
            ("detach", "void F(std::thread* t) { t->detach(); }\n"),
            ("debug-format", 'auto m = fmt::format("volume {:?} lost", name);\n'),
            ("debug-format", 'base::LogInfo("{0:?} and {1}", a, b);\n'),
        ]
        for rule, text in cases:
            with tree({"pkg/util/a.cc": text, "pkg/util/a_test.cc": text}) as d:
                rc, out = run("tokens", d)
            self.assertEqual(rc, 1, text)
            self.assertIn("pkg/util/a.cc: 1 of rule %s" % rule, out)
            self.assertNotIn("a_test.cc:", out)

    def test_shrink_lowers_a_count_and_keeps_its_reason(self):
        import check_tokens
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "sites.txt")
            with open(path, "w") as fh:
                fh.write("# head\nsleep pkg/a.cc 3  # why: the retry's pause\ndetach pkg/b.cc 1\n")
            check_tokens.write_sites(path, {("sleep", "pkg/a.cc"): 2})
            with open(path) as fh:
                self.assertEqual(fh.read(), "# head\nsleep pkg/a.cc 2  # why: the retry's pause\n")

    def test_a_folder_named_like_a_test_is_production(self):
        # api/latest ends in "test" but is a module of the product.
        for folder in ("plugin/pkg/scheduler/api/latest", "pkg/apis/abac/latest"):
            with tree({folder + "/a.cc": "std::mutex mu;\n"}) as d:
                rc, out = run("tokens", d)
            self.assertEqual(rc, 1, folder)
            self.assertIn(folder + "/a.cc: 1 of rule raw-mutex", out)
        for folder in ("pkg/volume/testing", "pkg/corvlet/container/fake", "pkg/api/nodetest"):
            self.assertTrue(house.is_test(folder + "/a.cc"), folder)


def git(repo, *args):
    subprocess.run(["git", "-C", repo, "-c", "user.name=t", "-c", "user.email=t@t", *args],
                   check=True, capture_output=True)


class Ratchet(unittest.TestCase):
    """A list may only fall against its copy at the merge base with main."""

    def repo(self, lines):
        d = tempfile.TemporaryDirectory()
        git(d.name, "init", "-q", "-b", "main")
        self.write(d.name, lines)
        git(d.name, "add", "-A")
        git(d.name, "commit", "-q", "-m", "base")
        return d

    def write(self, repo, lines):
        with open(os.path.join(repo, "list.txt"), "w") as fh:
            fh.write("".join(l + "\n" for l in lines))

    def commit(self, repo, lines):
        self.write(repo, lines)
        git(repo, "commit", "-q", "--allow-empty", "-am", "change")

    def test_a_branch_may_lower_but_not_raise_or_add_without_a_reason(self):
        base = ["# rule file count", "raw-mutex pkg/a.cc 2", "sleep pkg/b.cc 1"]
        cases = [
            (["raw-mutex pkg/a.cc 1", "sleep pkg/b.cc 1"], []),
            (["raw-mutex pkg/a.cc 3", "sleep pkg/b.cc 1"], ["raw-mutex pkg/a.cc 3"]),
            (["raw-mutex pkg/a.cc 2", "sleep pkg/b.cc 1", "detach pkg/c.cc 1"], ["detach pkg/c.cc 1"]),
            (["raw-mutex pkg/a.cc 3  # why: the pool's own lock", "detach pkg/c.cc 1 # why: x"], []),
        ]
        for lines, risen in cases:
            with self.repo(base) as d:
                git(d, "checkout", "-q", "-b", "topic")
                self.commit(d, lines)
                self.assertEqual(house.ratchet(os.path.join(d, "list.txt"), parse_site), risen, lines)

    def test_a_raise_needs_a_reason_its_base_copy_did_not_have(self):
        base = ["raw-mutex pkg/a.cc 2  # why: the pool's own lock"]
        cases = [
            (["raw-mutex pkg/a.cc 3  # why: the pool's own lock"], ["raw-mutex pkg/a.cc 3  # why: the pool's own lock"]),
            (["raw-mutex pkg/a.cc 3  # why: the pool's and the queue's locks"], []),
            (["raw-mutex pkg/a.cc 2  # why: the pool's own lock"], []),
        ]
        for lines, risen in cases:
            with self.repo(base) as d:
                git(d, "checkout", "-q", "-b", "topic")
                self.commit(d, lines)
                self.assertEqual(house.ratchet(os.path.join(d, "list.txt"), parse_site), risen, lines)

    def test_on_main_a_raise_stays_visible_until_the_list_changes_again(self):
        with self.repo(["raw-mutex pkg/a.cc 2", "sleep pkg/b.cc 2"]) as d:
            path = os.path.join(d, "list.txt")
            self.commit(d, ["raw-mutex pkg/a.cc 3", "sleep pkg/b.cc 2"])
            self.assertEqual(house.ratchet(path, parse_site), ["raw-mutex pkg/a.cc 3"])
            with open(os.path.join(d, "other.txt"), "w") as fh:
                fh.write("x\n")
            git(d, "add", "other.txt")
            git(d, "commit", "-q", "-m", "unrelated")  # one more commit on top
            self.assertEqual(house.ratchet(path, parse_site), ["raw-mutex pkg/a.cc 3"])
            self.write(d, ["raw-mutex pkg/a.cc 3", "sleep pkg/b.cc 1"])  # uncommitted: HEAD is the base
            self.assertEqual(house.ratchet(path, parse_site), [])
            self.commit(d, ["raw-mutex pkg/a.cc 3", "sleep pkg/b.cc 1"])
            self.assertEqual(house.ratchet(path, parse_site), [])

    def test_no_base_is_a_failure_that_says_why(self):
        with self.repo(["raw-mutex pkg/a.cc 2"]) as d:
            self.commit(d, ["raw-mutex pkg/a.cc 1"])
            with tempfile.TemporaryDirectory() as c:
                shallow = os.path.join(c, "shallow")
                git(c, "clone", "-q", "--depth", "1", "file://" + d, shallow)
                with self.assertRaisesRegex(house.NoBase, "shallow"):
                    house.ratchet(os.path.join(shallow, "list.txt"), parse_site)
                exported = os.path.join(c, "exported")
                os.makedirs(exported)
                with open(os.path.join(exported, "list.txt"), "w") as fh:
                    fh.write("raw-mutex pkg/a.cc 1\n")
                with self.assertRaisesRegex(house.NoBase, "not in a git checkout"):
                    house.ratchet(os.path.join(exported, "list.txt"), parse_site)

    def test_a_new_layer_break_needs_a_reason(self):
        with self.repo(["pkg/a.h -> cmd/b.h"]) as d:
            git(d, "checkout", "-q", "-b", "topic")
            self.commit(d, ["pkg/a.h -> cmd/b.h", "base/c.h -> pkg/d.h", "base/e.h -> pkg/f.h  # why: moves next"])
            self.assertEqual(house.ratchet(os.path.join(d, "list.txt"), parse_break), ["base/c.h -> pkg/d.h"])


if __name__ == "__main__":
    unittest.main()
