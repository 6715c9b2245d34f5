#!/usr/bin/python3
"""A stand-in for the desktop's browser (the program's VIREL_OPENER in tests): records the URL it
is asked to open, follows the redirects (the stand-in's login page leads to the program's
loopback callback) and saves the page it ends on.

Files, in $VIREL_FAKE_BROWSER_DIR: opened.txt (one URL a line), page-<n>.html (the final page of
the n-th URL, from 1), error-<n>.txt when the page could not be fetched.
"""

import os
import sys
import urllib.error
import urllib.request


def main():
    folder = os.environ.get("VIREL_FAKE_BROWSER_DIR")
    if not folder or len(sys.argv) < 2:
        return 0
    url = sys.argv[1]
    with open(os.path.join(folder, "opened.txt"), "a") as f:
        f.write(url + "\n")
    with open(os.path.join(folder, "opened.txt")) as f:
        n = len(f.read().splitlines())
    if os.environ.get("VIREL_FAKE_BROWSER_CLOSED"):
        return 0  # the user closed the page without signing in
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(url, timeout=30) as response:
            body = response.read()
        with open(os.path.join(folder, f"page-{n}.html"), "wb") as f:
            f.write(body)
    except (urllib.error.URLError, OSError) as error:
        with open(os.path.join(folder, f"error-{n}.txt"), "w") as f:
            f.write(str(error))
    return 0


if __name__ == "__main__":
    sys.exit(main())
