"""Helpers shared by the end-to-end suites (docs/node-testbed.md)."""
