"""What the two house checks share: the tree's sources, which of them are
tests, and the ratchet that lets each list only shrink."""
import os
import re
import subprocess

# Top-level folders that hold no source of the product: build trees, the
# fetched Swagger UI, fuzzing output. Every other top-level folder is walked,
# so a new one is unplaced until the layer table places it.
SKIPPED_TOP = ("third_party", "crashers")
# Tests, benchmarks and the build's own helpers may include anything.
TEST_FOLDERS = ("test/", "bench/", "cmake/")
# Folders of test code, by name; a production folder whose name happens to
# end in "test" (api/latest) is not one of them.
TEST_FOLDER_NAMES = ("testing", "fake", "grouptest", "nodetest", "nstest", "registrytest", "reloadtest")


def is_test(path):
    name = os.path.basename(path)
    folders = path.split("/")[:-1]
    return (name.endswith(("_test.cc", "_fuzz.cc", "_test.h", "_testing.h", "test_util.h"))
            or any(f in TEST_FOLDER_NAMES for f in folders)
            or path.startswith(TEST_FOLDERS))


def _skipped(top):
    return top.startswith((".", "build")) or top in SKIPPED_TOP


def sources(root):
    """Every C++ source and header under the tree's top-level folders, as a
    path relative to `root`, in a stable order."""
    out = []
    for top in sorted(os.listdir(root)):
        if _skipped(top) or not os.path.isdir(os.path.join(root, top)):
            continue
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames.sort()
            for f in sorted(filenames):
                if f.endswith((".h", ".cc")):
                    out.append(os.path.relpath(os.path.join(dirpath, f), root))
    return out


WHY = re.compile(r"#\s*why:\s*(\S.*?)\s*$")


class NoBase(Exception):
    """The list has nothing to be compared with: no repository, a shallow
    clone, or a list git does not track. The ratchet cannot hold there, so
    the check fails and says why instead of passing unseen."""


def _git(root, *args):
    try:
        p = subprocess.run(["git", "-C", root, *args], capture_output=True, text=True)
    except OSError:
        return None
    return p.stdout.strip() if p.returncode == 0 else None


def base_commit(top, rel):
    """The commit the list `rel` of the repository at `top` is compared with.
    On a branch: its merge base with main. On main: the list's own version
    before the commit that last changed it (first parents only), so a raise
    stays visible until the list changes again, however many commits land
    on top; HEAD when the list has uncommitted changes. Raises NoBase."""
    head = _git(top, "rev-parse", "--verify", "-q", "HEAD")
    if not head:
        raise NoBase("no commit to compare with (not a git checkout)")
    if _git(top, "rev-parse", "--is-shallow-repository") == "true":
        raise NoBase("a shallow clone has no history to compare with (git fetch --unshallow)")
    for ref in ("main", "origin/main"):
        mb = _git(top, "merge-base", "HEAD", ref)
        if mb and mb != head:
            return mb
    if _git(top, "ls-files", "--error-unmatch", rel) is None:
        raise NoBase("%s is not tracked by git" % rel)
    if _git(top, "diff", "--quiet", "HEAD", "--", rel) is None:
        return head  # changed in the working tree: HEAD holds the last version
    last = _git(top, "log", "-1", "--first-parent", "--format=%H", "HEAD", "--", rel)
    if not last:
        raise NoBase("%s has no commit in HEAD's history" % rel)
    # The commit that made the list is its starting point.
    return _git(top, "rev-parse", "--verify", "-q", last + "^1") or last


def _reason(line):
    m = WHY.search(line)
    return m.group(1) if m else None


def ratchet(list_path, parse):
    """Lines of the list at `list_path` that rose or are new since the base
    commit and carry no "# why: <reason>" of their own: a risen line needs a
    reason its copy at the base did not have. `parse` maps a line (comment
    included) to (key, count), or None for a line that lists nothing.
    Raises NoBase where there is nothing to compare with."""
    here = os.path.dirname(os.path.realpath(list_path))
    top = _git(here, "rev-parse", "--show-toplevel")
    if not top:
        raise NoBase("%s is not in a git checkout" % list_path)
    rel = os.path.relpath(os.path.realpath(list_path), os.path.realpath(top))
    base = base_commit(top, rel)
    old_text = _git(top, "show", "%s:%s" % (base, rel))
    if old_text is None:
        return []  # the list is new at the base: this is its first version
    old = {}
    for line in old_text.splitlines():
        kv = parse(line)
        if kv:
            old[kv[0]] = (kv[1], _reason(line))
    risen = []
    with open(list_path) as fh:
        for line in fh:
            kv = parse(line)
            if not kv:
                continue
            key, n = kv
            was = old.get(key)
            if was is not None and n <= was[0]:
                continue
            why = _reason(line)
            if why and (was is None or why != was[1]):
                continue
            risen.append(line.rstrip("\n"))
    return risen
