#!/usr/bin/env python3
"""The house's token rules over the tree's non-test code. Each rule names
a pattern; scripts/house/token_sites.txt lists the files that may hold it
today and how often. That list may only shrink: a file holding more than
its count, or a rule in a file not listed, fails; a listed count above
what the file now holds fails too, until the list is lowered with
--shrink (which never raises a count or adds a file). A line that is new
or higher than in the list at the merge base with main (on main, HEAD's
first parent) fails unless it ends with "# why: <reason>".

usage: check_tokens.py ROOT [--shrink]"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from house import NoBase, is_test, ratchet, sources  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SITES = os.path.join(HERE, "token_sites.txt")

STRING_HELPERS = ("Lower|ToLower|Upper|ToUpper|Trim|TrimSpace|TrimLeft|TrimRight|TrimPrefix|TrimSuffix|"
                  "Split|SplitN|Join|HasPrefix|HasSuffix|StartsWith|EndsWith|ReplaceAll")

# name -> (pattern, files exempt, what to use instead)
RULES = {
    "raw-mutex": (r"\bstd::(recursive_|shared_|timed_|shared_timed_|recursive_timed_)?mutex\b", ("base/mutex.h",),
                  "base::Mutex with its lock annotations (base/mutex.h)"),
    "sleep": (r"\bsleep_(for|until)\s*\(|\busleep\s*\(|\bnanosleep\s*\(", ("base/clock/",),
              "a wait on the condition, or the clock's After/Sleep (base/clock)"),
    # Through an alias too (using Clock = std::chrono::steady_clock).
    "clock-read": (r"\b(steady_clock|system_clock|high_resolution_clock|\w*Clock)::now\s*\(", ("base/clock/",),
                   "the injected clock (base/clock), so tests can step it"),
    "error-text": (r"\.message\(\)\s*(==|!=|\.find\s*\(|\.rfind\s*\(|\.starts_with\s*\(|\.ends_with\s*\()"
                   r"|ToString\(\)\.find\s*\(", ("base/status.h",),
                   "an error kind (base::Is), set where the error is made"),
    "pem-walk": (r"-----BEGIN|\bPEM_read_bio_|\bPEM_read_", ("base/tls/",),
                 "the PEM readers of base/tls/pem.h"),
    # Free functions only: they start at the line's start, members are indented.
    "string-helper": (r"^(static\s+|inline\s+)?(std::string|std::string_view|std::vector<std::string>|bool)\s+"
                      r"(" + STRING_HELPERS + r")\s*\(", ("base/strings/",),
                      "base/strings"),
    "detach": (r"(\.|->)detach\s*\(\s*\)", ("base/",),
               "a joined thread or the shared pools (base/)"),
    # The verbosity macro ends in an if-else of its own: as an unbraced if's
    # body it draws the dangling-else warning.
    "unbraced-verbose": (r"\bif\s*\(.*\)\s*UNICORV_V\s*\(", (),
                         "braces around the if's body"),
    # The debug form escapes unlike every other quoted text (\x07, \u{...}) and is no valid JSON.
    "debug-format": (r"\{\d*:\?\}", (),
                     "{} with base::strings::Quote, or base::strings::JSONString inside JSON"),
}

# A message read into a variable and searched there is an error matched by
# its text as well: `auto m = s.message(); if (m.find("x") ...`.
MESSAGE_VAR = re.compile(r"\b(\w+)\s*=\s*[\w.>()\[\]-]*\bmessage\(\)\s*;")
SEARCHES = r"\b%s\s*((==|!=)\s*\"|\.find\s*\(|\.rfind\s*\(|\.starts_with\s*\(|\.ends_with\s*\(|\.contains\s*\()"


def count_rule(name, rx, text):
    n = len(rx.findall(text))
    if name == "error-text":
        for var in set(m.group(1) for m in MESSAGE_VAR.finditer(text)):
            n += len(re.findall(SEARCHES % re.escape(var), text))
    return n


def count_sites(root):
    compiled = {name: re.compile(p, re.M) for name, (p, _, _) in RULES.items()}
    sites = {}
    for src in sources(root):
        if is_test(src):
            continue
        with open(os.path.join(root, src), errors="replace") as fh:
            text = fh.read()
        for name, rx in compiled.items():
            if any(src == e or src.startswith(e) for e in RULES[name][1]):
                continue
            n = count_rule(name, rx, text)
            if n:
                sites[(name, src)] = n
    return sites


def parse_site(line):
    fields = line.split("#", 1)[0].split()
    if len(fields) != 3:
        return None
    return (fields[0], fields[1]), int(fields[2])


def read_sites(path):
    allowed = {}
    with open(path) as fh:
        for line in fh:
            line = line.split("#", 1)[0].split()
            if len(line) == 3:
                allowed[(line[0], line[1])] = int(line[2])
    return allowed


def write_sites(path, allowed):
    """Rewrites the list with the lowered counts; a line keeps its comment
    (its "# why:" reason) when it stays."""
    head, notes = [], {}
    with open(path) as fh:
        for line in fh:
            if line.startswith("#"):
                head.append(line)
                continue
            kv = parse_site(line)
            if kv and "#" in line:
                notes[kv[0]] = "  #" + line.split("#", 1)[1].rstrip("\n")
    with open(path, "w") as fh:
        fh.writelines(head)
        for (name, src), n in sorted(allowed.items()):
            fh.write("%s %s %d%s\n" % (name, src, n, notes.get((name, src), "")))


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    found = count_sites(root)
    allowed = read_sites(SITES)
    unknown = {name for name, _ in allowed} - set(RULES)
    if unknown:
        print("token_sites.txt names unknown rules: %s" % ", ".join(sorted(unknown)))
        return 1
    over = [(k, n) for k, n in sorted(found.items()) if n > allowed.get(k, 0)]
    if "--shrink" in sys.argv:
        lowered = {k: min(n, found.get(k, 0)) for k, n in allowed.items() if found.get(k, 0) > 0}
        write_sites(SITES, lowered)
        allowed = lowered
    stale = [(k, n) for k, n in sorted(allowed.items()) if found.get(k, 0) < n]
    for (name, src), n in over:
        print("%s: %d of rule %s, %d allowed; use %s" % (src, n, name, allowed.get((name, src), 0), RULES[name][2]))
    for (name, src), n in stale:
        print("%s: rule %s now holds %d, listed %d: lower the list (check_tokens.py --shrink)"
              % (src, name, found.get((name, src), 0), n))
    try:
        risen = ratchet(SITES, parse_site)
    except NoBase as e:
        print("token_sites.txt: the ratchet has no base to compare with: %s" % e)
        return 1
    for line in risen:
        print("token_sites.txt: %r is new or higher than at the base: mend the code, or end the line with "
              "\"# why: <reason>\"" % line)
    if over or stale or risen:
        return 1
    per_rule = {}
    for (name, _), n in found.items():
        per_rule[name] = per_rule.get(name, 0) + n
    print("tokens: " + ", ".join("%s %d" % (r, per_rule.get(r, 0)) for r in RULES))
    return 0


if __name__ == "__main__":
    sys.exit(main())
