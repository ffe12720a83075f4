#!/usr/bin/env python3
"""Fails when a sanitizer wrote a report into <folder>.

scripts/asan.sh points every process of a sanitized test run at the folder
(log_path): a file appears only when a sanitizer has something to say.
Prints every file; exits 1 when any holds a report (an error or a leak),
0 otherwise.

usage: sanitizer_reports.py <folder>
"""
import os
import sys

# Every report of AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer
# holds one of these; anything else in a log is a warning, shown but no fault.
MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "SUMMARY: ")


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    folder = sys.argv[1]
    names = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
    reports = 0
    for name in names:
        with open(os.path.join(folder, name), errors="replace") as f:
            text = f.read()
        report = any(m in text for m in MARKS)
        reports += report
        print(f"== {os.path.join(folder, name)}{' (report)' if report else ''}")
        print(text, end="" if text.endswith("\n") else "\n")
    if reports:
        print(f"sanitizer reports: {reports} (files above)")
    return 1 if reports else 0


if __name__ == "__main__":
    sys.exit(main())
