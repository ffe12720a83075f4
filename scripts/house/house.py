"""What the two house checks share: the tree's sources and which of them
are tests."""
import os

SOURCE_ROOTS = ("base", "machinery", "hoard", "pkg", "client", "server", "plugin", "cmd", "aggregator",
                "extensions-server", "metrics", "test", "bench")
TEST_FOLDERS = ("test/", "bench/")


def is_test(path):
    name = os.path.basename(path)
    folders = path.split("/")[:-1]
    return (name.endswith(("_test.cc", "_fuzz.cc", "_test.h", "_testing.h", "test_util.h"))
            or any(f in ("testing", "fake") or f.endswith("test") for f in folders)
            or path.startswith(TEST_FOLDERS))


def sources(root):
    """Every C++ source and header under the tree's source folders, as a
    path relative to `root`, in a stable order."""
    out = []
    for top in SOURCE_ROOTS:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames.sort()
            for f in sorted(filenames):
                if f.endswith((".h", ".cc")):
                    out.append(os.path.relpath(os.path.join(dirpath, f), root))
    return out
