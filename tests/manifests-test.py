#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The Kubernetes manifests of deploy/kubernetes without a cluster: their shape, and each
container's command and arguments run here in the order the README gives, with
$(JOB_COMPLETION_INDEX) per index, $(BROKER) a mosquitto of the test's own on loopback and the
results volume a temporary folder, down to the merge's verdict.

  manifests-test.py SOURCE_DIR BUILD_DIR [TEST...]

The run takes about 10 s: 200 nodes of 10 data sets, one every 500 ms."""

import json
import os
import re
import sys
import unittest

import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import deploy_testing  # noqa: E402

SOURCE, BUILD = (os.path.abspath(p) for p in sys.argv[1:3])
del sys.argv[1:3]
MANIFESTS = os.path.join(SOURCE, "deploy", "kubernetes")
BUILT = {"sensornet-feed": os.path.join(BUILD, "feed", "sensornet-feed"),
         "sensornet-check": os.path.join(BUILD, "check", "sensornet-check")}
# The order of the README: the claim and the broker's address, the checkers (each subscribed),
# the feed, the merge once the checkers ended.
ORDER = ["broker.yaml", "results.yaml", "check-shards.yaml", "feed-shards.yaml", "merge.yaml"]


def load():
    objects = {}
    for name in sorted(os.listdir(MANIFESTS)):
        if name.endswith(".yaml"):
            with open(os.path.join(MANIFESTS, name)) as f:
                for document in yaml.safe_load_all(f):
                    objects[(document["kind"], document["metadata"]["name"])] = document
    return objects


def body(obj):
    """What an object of the Kubernetes API asks for: its desired state, under the API's key."""
    return obj["spec"]


def pod(job):
    return body(body(job)["template"])


def project_version():
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
        return re.search(r"project\(\s*sensornet\s+VERSION\s+([\d.]+)", f.read()).group(1)


def option(args, name):
    """The value after NAME in ARGS (one occurrence)."""
    assert args.count(name) == 1, (name, args)
    return args[args.index(name) + 1]


def expand(text, variables):
    """Kubernetes' expansion of $(NAME) in a command or argument: a defined name gives its value,
    $$ a single $, anything else stays as written."""
    return re.sub(r"\$\$|\$\(([A-Za-z_][A-Za-z0-9_]*)\)",
                  lambda m: "$" if m.group(0) == "$$"
                  else variables.get(m.group(1), m.group(0)), text)


class Manifests(unittest.TestCase):
    """The objects of the manifests, by kind and name."""

    @classmethod
    def setUpClass(cls):
        cls.objects = load()
        cls.config = cls.objects[("ConfigMap", "sensornet-broker")]
        cls.claim = cls.objects[("PersistentVolumeClaim", "sensornet-results")]
        cls.check = cls.objects[("Job", "sensornet-check")]
        cls.feed = cls.objects[("Job", "sensornet-feed")]
        cls.merge = cls.objects[("Job", "sensornet-merge")]

    @staticmethod
    def container(job):
        containers = pod(job)["containers"]
        assert len(containers) == 1, containers
        return containers[0]

    def shards_of(self, job):
        """N of the job's `--shard $(JOB_COMPLETION_INDEX)/N`."""
        shard = option(self.container(job)["args"], "--shard")
        match = re.fullmatch(r"\$\(JOB_COMPLETION_INDEX\)/(\d+)", shard)
        self.assertIsNotNone(match, shard)
        return int(match.group(1))


class ManifestShape(Manifests):
    def test_shards_are_indexed_jobs_all_running_at_once(self):
        for job in (self.check, self.feed):
            with self.subTest(job=job["metadata"]["name"]):
                shape = body(job)
                self.assertEqual(shape["completionMode"], "Indexed")
                # Every shard at once: a checker must be subscribed before any feed publishes.
                self.assertEqual(shape["parallelism"], shape["completions"])
                self.assertEqual(self.shards_of(job), shape["completions"])
                self.assertGreater(shape["completions"], 1)
                self.assertEqual(shape["backoffLimit"], 0)
        self.assertEqual(body(self.merge)["completions"], 1)
        self.assertNotIn("completionMode", body(self.merge))

    def test_pods_run_unprivileged_within_limits(self):
        version = project_version()
        for job in (self.check, self.feed, self.merge):
            with self.subTest(job=job["metadata"]["name"]):
                template = pod(job)
                self.assertEqual(template["restartPolicy"], "Never")
                self.assertIs(template["securityContext"]["runAsNonRoot"], True)
                self.assertNotEqual(template["securityContext"]["runAsUser"], 0)
                container = self.container(job)
                # podman names a local image localhost/NAME, and kind loads it under that name.
                self.assertEqual(container["image"], "localhost/sensornet:" + version)
                self.assertIs(container["securityContext"]["allowPrivilegeEscalation"], False)
                self.assertIs(container["securityContext"]["readOnlyRootFilesystem"], True)
                for kind in ("requests", "limits"):
                    self.assertEqual(set(container["resources"][kind]), {"cpu", "memory"})

    def test_results_volume_is_shared_by_the_checkers_and_the_merge(self):
        self.assertEqual(body(self.claim)["accessModes"], ["ReadWriteMany"])
        for job in (self.check, self.merge):
            with self.subTest(job=job["metadata"]["name"]):
                volumes = {v["name"]: v for v in pod(job)["volumes"]}
                mounts = self.container(job)["volumeMounts"]
                self.assertEqual(len(mounts), 1)
                self.assertEqual(mounts[0]["mountPath"], "/results")
                claim = volumes[mounts[0]["name"]]["persistentVolumeClaim"]["claimName"]
                self.assertEqual(claim, self.claim["metadata"]["name"])
        self.assertNotIn("volumes", pod(self.feed))

    def test_merge_names_every_checker_shard_result(self):
        shards = self.shards_of(self.check)
        result = option(self.container(self.check)["args"], "--result")
        stem, extension = os.path.splitext(result)
        args = self.container(self.merge)["args"]
        self.assertEqual(args[0], "--merge")
        self.assertEqual(args[1:], ["%s.%d-of-%d%s" % (stem, k, shards, extension)
                                    for k in range(shards)])

    def test_feed_and_checkers_agree_on_the_fleet_and_the_broker(self):
        feed, check = self.container(self.feed), self.container(self.check)
        for name in ("--seed", "--nodes", "--count", "--period", "--qos"):
            with self.subTest(option=name):
                self.assertEqual(option(feed["args"], name), option(check["args"], name))
        # One fleet on one set of topics: a checker shard leaves another part's nodes to that
        # part, so the checkers' split is another than the feeds' here, as a real run may have.
        for container in (feed, check):
            self.assertNotIn("--topic-prefix", container["args"])
        self.assertNotEqual(self.shards_of(self.feed), self.shards_of(self.check))
        for container in (feed, check):
            self.assertEqual(option(container["args"], "--mqtt"), "$(BROKER)")
            (env,) = [e for e in container["env"] if e["name"] == "BROKER"]
            ref = env["valueFrom"]["configMapKeyRef"]
            self.assertEqual(ref["name"], self.config["metadata"]["name"])
            self.assertIn(ref["key"], self.config["data"])

    def test_readme_applies_the_manifests_in_this_order(self):
        with open(os.path.join(SOURCE, "README.md")) as f:
            readme = f.read()
        applied = re.findall(r"kubectl apply -f deploy/kubernetes/(\S+\.yaml)", readme)
        self.assertEqual(applied, ORDER)
        self.assertEqual(sorted(ORDER), sorted(n for n in os.listdir(MANIFESTS)
                                               if n.endswith(".yaml")))


class ManifestRun(Manifests):
    def command(self, job, index, broker, results):
        """The container's command line here: $(NAME) expanded as Kubernetes expands it, the
        programs those of the build, the volume's mount path the folder RESULTS."""
        container = self.container(job)
        variables = {"BROKER": broker}
        if index is not None:
            variables["JOB_COMPLETION_INDEX"] = str(index)
        argv = [expand(word, variables) for word in container["command"] + container["args"]]
        argv[0] = BUILT[argv[0]]
        for mount in container.get("volumeMounts", []):
            prefix = mount["mountPath"] + "/"
            argv = [results + "/" + w[len(prefix):] if w.startswith(prefix) else w
                    for w in argv]
        return argv

    def test_shards_run_here_end_in_the_merge_verdict(self):
        with deploy_testing.temporary_folder() as work, deploy_testing.Mosquitto(work) as broker:
            results = os.path.join(work, "results")
            os.mkdir(results)
            checkers = [deploy_testing.Child(self.command(self.check, k, broker.address, results))
                        for k in range(body(self.check)["completions"])]
            feeds = []
            try:
                for checker in checkers:
                    self.assertTrue(checker.wait_for(r"^sensornet-check: subscribed to ", 30),
                                    checker.describe())
                feeds = [deploy_testing.Child(self.command(self.feed, k, broker.address, results))
                         for k in range(body(self.feed)["completions"])]
                made = 0
                for feed in feeds:
                    self.assertEqual(feed.finish(120), 0, feed.describe())
                    summary = re.search(r"^sensornet-feed: \d+ nodes, (\d+) data sets in .*, "
                                        r"(\d+) acknowledged, 0 dropped, 0 refused$", feed.err,
                                        re.MULTILINE)
                    self.assertIsNotNone(summary, feed.describe())
                    self.assertEqual(summary.group(1), summary.group(2))
                    made += int(summary.group(1))
                for checker in checkers:
                    self.assertEqual(checker.finish(120), 0, checker.describe())
            finally:
                for child in checkers + feeds:
                    child.stop()

            args = self.container(self.feed)["args"]
            first, last = (int(n) for n in option(args, "--nodes").split("-"))
            count = int(option(args, "--count"))
            self.assertEqual(made, (last - first + 1) * count)

            merge = self.command(self.merge, None, broker.address, results)
            verdict = deploy_testing.Child(merge + ["--json"])
            self.assertEqual(verdict.finish(60), 0, verdict.describe())
            summary = json.loads(verdict.out)
            self.assertEqual(summary["nodes"], last - first + 1)
            self.assertEqual(summary["received"], made)
            self.assertEqual(summary["verified"], made)
            self.assertEqual(summary["missing"], 0)
            text = deploy_testing.Child(merge)
            self.assertEqual(text.finish(60), 0, text.describe())
            self.assertTrue(text.out.startswith("ok: "), text.describe())

            # Without one shard's file the merge must fail: that shard's nodes are unproved.
            os.remove(merge[-1])
            partial = deploy_testing.Child(merge)
            self.assertNotEqual(partial.finish(60), 0, partial.describe())
            self.assertFalse(partial.out.startswith("ok"), partial.describe())


if __name__ == "__main__":
    unittest.main(verbosity=2)
