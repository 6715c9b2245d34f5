"""Fixtures of the update and tray tests: a program that checks the stand-in's update endpoint with
the stand-in's key, and a temporary updatable folder holding the build's installed form."""

import os
import shutil
import subprocess
import tempfile

import pytest

from conftest import BUILD_DIR, Program, missing_prerequisite, wait_until


def installed_form():
    """The build's installed-form folder (build/update/versions/<version>)."""
    base = os.path.join(BUILD_DIR, "update", "versions")
    if not os.path.isdir(base) or not os.listdir(base):
        missing_prerequisite("installed form not built (target update_folder)")
    version = sorted(os.listdir(base))[0]
    return version, os.path.join(base, version)


class UpdatingProgram(Program):
    """A program with the updater pointed at the stand-in, started from `binary`."""

    def __init__(self, desktop, root, service, binary):
        super().__init__(desktop, root, service.base_url)
        self.binary = binary
        self.env["VIREL_TEST_UPDATER_ENDPOINT"] = service.url("/updates/latest.json")
        self.env["VIREL_TEST_UPDATER_PUBKEY"] = service.control("GET", "/__control/updates/key")["pubkey"]

    def start(self):
        import time

        self.started_at = time.monotonic()
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen([self.binary], env=self.env, stdout=self.log, stderr=subprocess.STDOUT)

        def control_up():
            if self.proc.poll() is not None:
                raise AssertionError("program ended early:\n" + open(self.log_path).read()[-4000:])
            try:
                return self.control.request("ping")["ok"]
            except OSError:
                return False

        wait_until(control_up, timeout=30, what="control socket")
        return self


@pytest.fixture
def updates_service(service):
    if service is None:
        missing_prerequisite("service stand-in unavailable")
    service.reset()
    yield service
    service.reset()


@pytest.fixture
def updatable_root():
    """<root>/versions/<version>/ copied from the build, <root>/current linking to it."""
    version, form = installed_form()
    root = tempfile.mkdtemp(prefix="virel-u-", dir="/tmp")
    shutil.copytree(form, os.path.join(root, "versions", version), symlinks=False)
    os.symlink(os.path.join("versions", version), os.path.join(root, "current"))
    yield root, version, form
    shutil.rmtree(root, ignore_errors=True)
