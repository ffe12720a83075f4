"""Helpers shared by the end-to-end suites (docs/node-testbed.md)."""
import os

# The binary's clients and its probes go through a proxy the environment
# names; a suite's traffic stays on loopback and the namespaces it made, so
# no process a suite starts inherits one.
for _name in ("http_proxy", "https_proxy", "no_proxy", "all_proxy"):
    os.environ.pop(_name, None)
    os.environ.pop(_name.upper(), None)
