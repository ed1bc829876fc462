"""The tests that run something as another user, run from a copy of the tree
in a folder that user cannot enter (mode 0700, as a clone in root's home or
in a user's home): an end-to-end test that starts the daemon as its owner
user, and the updater's test program that runs itself again as "nobody".
The copy holds what those tests use of the tree and of the build, at the
same places."""
import os
import pwd
import shutil
import subprocess
import tempfile
import unittest

from gateway_harness import BASES, CAPTURE_RELAY, ETC, IS_ROOT, OWNER, PYTHON, VESTRA

SOURCE = os.path.abspath(os.environ.get("VESTRA_SOURCE", "../.."))
BUILD = os.path.abspath(os.environ["VESTRA_BUILD_DIR"]) if os.environ.get("VESTRA_BUILD_DIR") else ""
UPDATER_MODEL_TESTS = os.environ.get("UPDATER_MODEL_TESTS", "")
# One case of an area that starts the daemon, and the test program's case
# that runs it again as "nobody".
E2E_CASE = ("test_relay", "test_clean_message_arrives_unchanged_but_for_received_line")
UNPRIVILEGED_CASE = "LocalFileTest.CopyIntoAReadOnlyFolderFails"


@unittest.skipUnless(IS_ROOT, "only root runs programs as another user")
class PrivateCloneTest(unittest.TestCase):
    def setUp(self):
        self.private = tempfile.mkdtemp(prefix="vestra-private-clone-")  # mode 0700, root's
        self.addCleanup(shutil.rmtree, self.private, True)
        self.clone = os.path.join(self.private, "vestra")
        owner = pwd.getpwnam(OWNER)
        entered = subprocess.run(["setpriv", "--reuid=%d" % owner.pw_uid, "--regid=%d" % owner.pw_gid,
                                  "--clear-groups", "test", "-x", self.private])
        self.assertNotEqual(entered.returncode, 0, "%s can enter %s" % (OWNER, self.private))

    def copy(self, path):
        """A copy of the file or folder at the same place in the copy of the
        tree (the build folder's at build/); its path there."""
        path = os.path.abspath(path)
        for top, there in ((BUILD, "build"), (SOURCE, "")):
            relative = os.path.relpath(path, top) if top else ".."
            if not relative.startswith(".."):
                break
        else:
            self.fail("%s lies outside the tree and the build" % path)
        target = os.path.normpath(os.path.join(self.clone, there, relative))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if os.path.isdir(path):
            shutil.copytree(path, target, symlinks=True)
        else:
            shutil.copy2(path, target)
        return target

    def test_a_daemon_starting_case_passes_from_the_copy(self):
        if not (BASES and os.path.isdir(BASES)):
            self.skipTest("the bundled base set is not built")
        e2e = self.copy(os.path.dirname(os.path.abspath(__file__)))
        env = dict(os.environ, VESTRA=self.copy(VESTRA), VESTRA_ETC=self.copy(ETC),
                   CAPTURE_RELAY=self.copy(CAPTURE_RELAY), VESTRA_BASES=self.copy(BASES), VESTRA_SOURCE=self.clone)
        module, case = E2E_CASE
        result = subprocess.run([PYTHON, "run_e2e.py", "-v", module, "-k", case], cwd=e2e, env=env,
                                capture_output=True, text=True, timeout=300)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("Ran 1 test", result.stderr)

    def test_a_program_that_runs_itself_as_nobody_passes_from_the_copy(self):
        if not UPDATER_MODEL_TESTS:
            self.skipTest("the updater's model tests are not built")
        program = self.copy(UPDATER_MODEL_TESTS)
        result = subprocess.run([program, "--gtest_filter=" + UNPRIVILEGED_CASE], capture_output=True, text=True,
                                timeout=300)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("[  PASSED  ] 1 test.", result.stdout)
        self.assertNotIn("SKIPPED", result.stdout)


if __name__ == "__main__":
    unittest.main()
