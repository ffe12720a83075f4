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


WHY = re.compile(r"#\s*why:\s*\S")


def _git(root, *args):
    try:
        p = subprocess.run(["git", "-C", root, *args], capture_output=True, text=True)
    except OSError:
        return None
    return p.stdout.strip() if p.returncode == 0 else None


def base_commit(root):
    """The commit a list is compared with: the merge base with main, or, on
    main itself and where there is none, HEAD's first parent. None outside
    a repository or on its first commit."""
    head = _git(root, "rev-parse", "--verify", "-q", "HEAD")
    if not head:
        return None
    for ref in ("main", "origin/main"):
        mb = _git(root, "merge-base", "HEAD", ref)
        if mb and mb != head:
            return mb
    return _git(root, "rev-parse", "--verify", "-q", "HEAD^1")


def ratchet(root, list_path, parse):
    """Lines of the list at `list_path` that rose or are new since the base
    commit and carry no "# why: <reason>". `parse` maps a line (comment
    included) to (key, count), or None for a line that lists nothing."""
    base = base_commit(root)
    top = _git(root, "rev-parse", "--show-toplevel")
    if not base or not top:
        return []
    rel = os.path.relpath(os.path.realpath(list_path), os.path.realpath(top))
    old_text = _git(top, "show", "%s:%s" % (base, rel))
    if old_text is None:
        return []
    old = {}
    for line in old_text.splitlines():
        kv = parse(line)
        if kv:
            old[kv[0]] = kv[1]
    risen = []
    with open(list_path) as fh:
        for line in fh:
            kv = parse(line)
            if not kv or WHY.search(line):
                continue
            key, n = kv
            if key not in old or n > old[key]:
                risen.append(line.rstrip("\n"))
    return risen
