#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The container image, built from the Debian package as `make image` builds it, in a podman
storage of the test's own: its files, its user, its programs' versions, its feed and checker
against a mosquitto the test starts on loopback (the containers share the host's network), and
its feed's verification of a TLS broker against the image's CA bundle.

  container-test.py SOURCE_DIR BUILD_DIR

About 30 s (40 s under load): the package, the image and nine containers."""

import json
import os
import re
import subprocess
import sys
import tarfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import deploy_testing  # noqa: E402

SOURCE, BUILD = (os.path.abspath(p) for p in sys.argv[1:3])
del sys.argv[1:3]
PROGRAMS = {"sensornet": "sensornet", "sensornet-feed": "feed/sensornet-feed",
            "sensornet-check": "check/sensornet-check"}


class ContainerImage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = deploy_testing.temporary_folder()
        work = cls.folder.name
        cls.env = dict(os.environ)
        # Storage, runtime and events of its own in the temporary folder, so the test leaves
        # nothing behind. runc and cgroupfs because crun stops at these hosts' hybrid cgroups; no
        # default ulimits because raising the open-file limit is refused here.
        with open(os.path.join(work, "storage.conf"), "w") as f:
            f.write('[storage]\ndriver = "vfs"\ngraphroot = "%s/graph"\nrunroot = "%s/run"\n'
                    % (work, work))
        with open(os.path.join(work, "containers.conf"), "w") as f:
            f.write('[containers]\ndefault_ulimits = []\nlog_driver = "k8s-file"\n'
                    '[engine]\nruntime = "runc"\ncgroup_manager = "cgroupfs"\n'
                    'events_logger = "file"\nevents_logfile_path = "%s/events.log"\n'
                    'tmp_dir = "%s/libpod"\n' % (work, work))
        cls.env["CONTAINERS_STORAGE_CONF"] = os.path.join(work, "storage.conf")
        cls.env["CONTAINERS_CONF"] = os.path.join(work, "containers.conf")
        cls.podman = ["podman", "--root", work + "/graph", "--runroot", work + "/run"]
        cls.tag = "localhost/sensornet-test:%d" % os.getpid()
        cls.names = []

        subprocess.run(["cpack", "-G", "DEB", "-B", work + "/package", "--config",
                        BUILD + "/CPackConfig.cmake"], check=True, capture_output=True)
        debs = [n for n in os.listdir(work + "/package") if n.endswith(".deb")]
        assert len(debs) == 1, debs
        cls.deb = os.path.join(work, "package", debs[0])
        built = subprocess.run([SOURCE + "/deploy/container/build-image", cls.deb, cls.tag],
                               env=cls.env, capture_output=True, text=True)
        if built.returncode != 0:
            cls.tearDownClass()
            raise AssertionError("build-image failed:\n" + built.stdout + built.stderr)

    @classmethod
    def tearDownClass(cls):
        for name in cls.names:
            subprocess.run(cls.podman + ["rm", "-f", "-i", name], env=cls.env,
                           capture_output=True)
        subprocess.run(cls.podman + ["rmi", "-f", cls.tag], env=cls.env, capture_output=True)
        cls.folder.cleanup()

    def run_in_image(self, *argv, options=()):
        """A Child running ARGV in a container of the image, on the host's network, with podman
        run's OPTIONS."""
        name = "sensornet-test-%d-%d" % (os.getpid(), len(self.names))
        self.names.append(name)
        return deploy_testing.Child(self.podman + ["run", "--rm", "--name", name,
                                                   "--network", "host"] + list(options) +
                                    [self.tag] + list(argv), env=self.env)

    def test_image_holds_the_package_and_what_it_loads(self):
        inspect = subprocess.run(self.podman + ["image", "inspect", self.tag], env=self.env,
                                 capture_output=True, text=True, check=True)
        config = json.loads(inspect.stdout)[0]["Config"]
        self.assertEqual(config["User"], "10001:10001")

        work = self.folder.name
        name = "sensornet-test-%d-export" % os.getpid()
        self.names.append(name)
        subprocess.run(self.podman + ["create", "--name", name, self.tag], env=self.env,
                       capture_output=True, check=True)
        subprocess.run(self.podman + ["export", "-o", work + "/image.tar", name], env=self.env,
                       capture_output=True, check=True)
        with tarfile.open(work + "/image.tar") as tar:
            members = {m.name.lstrip("./").rstrip("/"): m for m in tar.getmembers()}
            bundle = tar.extractfile(members["etc/ssl/certs/ca-certificates.crt"]).read()
            passwd = tar.extractfile(members["etc/passwd"]).read().decode()

        # Every file of the package is in the image, byte for byte where it is a program.
        listing = subprocess.run(["dpkg-deb", "-c", self.deb], capture_output=True, text=True,
                                 check=True).stdout
        packaged = [line.split()[-1].lstrip("./").rstrip("/") for line in listing.splitlines()]
        for path in filter(None, packaged):
            self.assertIn(path, members)

        # Exactly the libraries the built programs load, as the host's loader resolves them: no
        # more (a copied folder), no fewer (the programs would not start).
        ldd = subprocess.run(["ldd"] + [os.path.join(BUILD, p) for p in PROGRAMS.values()],
                             capture_output=True, text=True, check=True).stdout
        wanted = {os.path.basename(p) for p in re.findall(r"(/\S+\.so[.\d]*)\s", ldd)}
        shipped = {os.path.basename(p) for p, m in members.items()
                   if re.search(r"\.so[.\d]*$", p) and m.isfile()}
        self.assertEqual(shipped, wanted)
        self.assertTrue(members["usr/lib64/ld-linux-x86-64.so.2"].isfile())

        with open("/etc/ssl/certs/ca-certificates.crt", "rb") as f:
            self.assertEqual(bundle, f.read())
        self.assertIn("sensornet:x:10001:10001:", passwd)
        # One program a container: no shell to run anything else with.
        for shell in ("bin/sh", "usr/bin/sh", "bin/bash", "usr/bin/bash"):
            self.assertNotIn(shell, members)

    def test_programs_print_the_build_version(self):
        # sensornet takes no arguments: it would run until stopped.
        for program in ("sensornet-feed", "sensornet-check"):
            path = PROGRAMS[program]
            with self.subTest(program=program):
                built = subprocess.run([os.path.join(BUILD, path), "--version"],
                                       capture_output=True, text=True, timeout=30)
                child = self.run_in_image(program, "--version")
                status = child.finish(60)
                self.assertEqual(status, built.returncode, child.describe())
                self.assertEqual(child.out, built.stdout)
                self.assertTrue(child.out.startswith(program + " "), child.describe())

    def feed_and_check(self, broker, check_seed):
        """The image's checker subscribed first, then the image's feed of 3 nodes, 5 data sets
        each, seed 42: the checker's exit status and JSON summary, and the feed's summary."""
        fleet = ["--nodes", "1-3", "--count", "5", "--period", "100", "--qos", "1"]
        checker = self.run_in_image("sensornet-check", "--mqtt", broker.address,
                                    "--seed", str(check_seed), "--json", *fleet)
        try:
            self.assertTrue(checker.wait_for(r"^sensornet-check: subscribed to ", 60),
                            checker.describe())
            feed = self.run_in_image("sensornet-feed", "--mqtt", broker.address, "--seed", "42",
                                     *fleet)
            self.assertEqual(feed.finish(60), 0, feed.describe())
            status = checker.finish(60)
        finally:
            checker.stop()
        summary = re.search(r"^sensornet-feed: 3 nodes, (\d+) data sets in .*, "
                            r"(\d+) acknowledged, 0 dropped, 0 refused$", feed.err, re.MULTILINE)
        self.assertIsNotNone(summary, feed.describe())
        lines = [line for line in checker.out.splitlines() if line.startswith("{")]
        self.assertEqual(len(lines), 1, checker.describe())
        return status, json.loads(lines[0]), [int(n) for n in summary.groups()], checker

    def test_image_feed_is_proved_by_image_checker(self):
        with deploy_testing.temporary_folder() as work, deploy_testing.Mosquitto(work) as broker:
            status, result, (made, acknowledged), checker = self.feed_and_check(broker, 42)
        self.assertEqual(status, 0, checker.describe())
        self.assertEqual(made, 15)
        self.assertEqual(acknowledged, 15)
        self.assertEqual(result["nodes"], 3)
        self.assertEqual(result["received"], made)
        self.assertEqual(result["verified"], made)
        self.assertEqual(result["missing"], 0)
        self.assertEqual(result["corrupt"], 0)

    def test_image_checker_refuses_another_seed(self):
        # Seed 43's node j is seed 42's node j + 1: the same records, but none where it belongs.
        with deploy_testing.temporary_folder() as work, deploy_testing.Mosquitto(work) as broker:
            status, result, (made, _), checker = self.feed_and_check(broker, 43)
        self.assertEqual(status, 1, checker.describe())
        self.assertEqual(made, 15)
        self.assertEqual(result["received"], made)
        self.assertEqual(result["verified"], 0, checker.describe())

    def test_image_verifies_tls_brokers_against_its_ca_bundle(self):
        # A broker whose certificate for localhost a throwaway CA signed: refused against the
        # image's own bundle, taken once that CA is the bundle (mounted in its place), with no
        # --cafile either time: the image's programs find the system's store.
        with deploy_testing.temporary_folder() as work:
            def openssl(*argv):
                subprocess.run(["openssl"] + list(argv), cwd=work, check=True,
                               capture_output=True)
            ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
            openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.crt", "-days", "2",
                    "-subj", "/CN=sensornet test CA")
            openssl("req", *ec, "-keyout", "broker.key", "-out", "broker.csr",
                    "-subj", "/CN=localhost")
            with open(os.path.join(work, "san.ext"), "w") as f:
                f.write("subjectAltName=DNS:localhost\n")
            openssl("x509", "-req", "-in", "broker.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                    "-CAcreateserial", "-out", "broker.crt", "-days", "2", "-extfile", "san.ext")
            # mosquitto started as root reads them as its own user, the image's as 10001.
            os.chmod(work, 0o755)
            for name in ("ca.crt", "broker.crt", "broker.key"):
                os.chmod(os.path.join(work, name), 0o644)
            tls = (os.path.join(work, "broker.crt"), os.path.join(work, "broker.key"))
            with deploy_testing.Mosquitto(work, tls=tls) as broker:
                feed = ["sensornet-feed", "--mqtt", "mqtts://localhost:%d" % broker.tls_port,
                        "--count", "2", "--period", "0"]
                refused = self.run_in_image(*feed)
                self.assertEqual(refused.finish(60), 1, refused.describe())
                self.assertRegex(refused.err, r"certificate|verif", refused.describe())
                self.assertNotIn("acknowledged", refused.err)

                mount = ["-v", os.path.join(work, "ca.crt") +
                         ":/etc/ssl/certs/ca-certificates.crt:ro"]
                taken = self.run_in_image(*feed, options=mount)
                self.assertEqual(taken.finish(60), 0, taken.describe())
                self.assertRegex(taken.err, r"(?m)^sensornet-feed: .*2 acknowledged, 0 dropped, "
                                 r"0 refused$")


# Where podman keeps state beside its storage whatever --root says (as root: the blob cache in
# /var/lib/containers/cache, the networks' state in /run/containers): the test runs in a mount
# namespace of its own with a tmpfs on each, and removes the folders it had to make for them.
SHARED = ("/var/lib/containers", "/run/containers")
PRIVATE = "SENSORNET_CONTAINER_TEST_PRIVATE"


def main():
    if os.geteuid() == 0 and PRIVATE not in os.environ:
        made = [d for d in SHARED if not os.path.exists(d)]
        for folder in made:
            os.mkdir(folder)
        try:
            status = subprocess.call(
                ["unshare", "--mount", "--propagation", "private", sys.executable,
                 os.path.abspath(__file__), SOURCE, BUILD] + sys.argv[1:],
                env=dict(os.environ, **{PRIVATE: "1"}))
        finally:
            for folder in made:
                os.rmdir(folder)
        sys.exit(status)
    if os.geteuid() == 0:
        for folder in SHARED:
            subprocess.run(["mount", "-t", "tmpfs", "sensornet-test", folder], check=True)
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
