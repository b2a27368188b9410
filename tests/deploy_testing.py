# SPDX-License-Identifier: MIT
"""Support of the deployment tests: child processes whose output a test waits on, and a mosquitto
of the test's own on a free loopback port. Every wait has a bound; nothing sleeps a fixed time."""

import os
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time


class Child:
    """A child process whose standard output and error are read as they come, so that a test can
    wait for a line on either without a fixed sleep."""

    def __init__(self, argv, env=None, stdin=subprocess.DEVNULL):
        self.argv = list(argv)
        self.process = subprocess.Popen(self.argv, stdin=stdin, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=env)
        self._changed = threading.Condition()
        self._text = {"out": "", "err": ""}
        self._readers = [threading.Thread(target=self._read, args=(stream, key), daemon=True)
                         for stream, key in ((self.process.stdout, "out"),
                                             (self.process.stderr, "err"))]
        for reader in self._readers:
            reader.start()

    def _read(self, stream, key):
        for raw in iter(lambda: stream.readline(), b""):
            with self._changed:
                self._text[key] += raw.decode("utf-8", "replace")
                self._changed.notify_all()
        with self._changed:
            self._changed.notify_all()

    @property
    def out(self):
        with self._changed:
            return self._text["out"]

    @property
    def err(self):
        with self._changed:
            return self._text["err"]

    def wait_for(self, pattern, timeout, key="err"):
        """True once PATTERN (a regular expression) matches the stream, False when the child ended
        or TIMEOUT seconds passed first."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while not re.search(pattern, self._text[key], re.MULTILINE):
                left = deadline - time.monotonic()
                if left <= 0 or (self.process.poll() is not None and
                                 not any(r.is_alive() for r in self._readers)):
                    return bool(re.search(pattern, self._text[key], re.MULTILINE))
                self._changed.wait(min(left, 0.2))
            return True

    def finish(self, timeout):
        """The exit status, after both streams were read to their end; a child still running after
        TIMEOUT seconds is killed (its status is then negative)."""
        try:
            self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.stop()
        self._close()
        return self.process.returncode

    def stop(self):
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGKILL)
        self.process.wait()
        self._close()

    def _close(self):
        for reader in self._readers:
            reader.join(10)
        for stream in (self.process.stdout, self.process.stderr):
            if not stream.closed and not any(r.is_alive() for r in self._readers):
                stream.close()

    def describe(self):
        return "%s\nexit %s\nstdout:\n%s\nstderr:\n%s" % (
            " ".join(self.argv), self.process.returncode, self.out[-4000:], self.err[-4000:])


def free_loopback_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


class Mosquitto:
    """mosquitto on a free loopback port, anonymous, no persistence, no limit on the messages it
    queues for a slow subscriber. Stopped by its pid."""

    def __init__(self, workdir, tls=None):
        """TLS: the paths of a certificate and its key for a second listener, tls_port."""
        self.workdir = workdir
        self.tls = tls
        self.port = 0
        self.tls_port = 0
        self.child = None

    def __enter__(self):
        # A port found free may be taken before mosquitto binds it: its own "running" line and an
        # answering port say the listener is its own; otherwise try another port.
        for _ in range(5):
            self.port = free_loopback_port()
            conf = os.path.join(self.workdir, "mosquitto.conf")
            with open(conf, "w") as f:
                f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n"
                        "max_queued_messages 0\nlog_dest stderr\nlog_type all\n" % self.port)
                if self.tls:
                    self.tls_port = free_loopback_port()
                    f.write("listener %d 127.0.0.1\ncertfile %s\nkeyfile %s\n"
                            % ((self.tls_port,) + tuple(self.tls)))
            self.child = Child(["/usr/sbin/mosquitto", "-c", conf])
            if (self.child.wait_for(r" running", 20) and accepts(self.port) and
                    (not self.tls or accepts(self.tls_port))):
                return self
            self.child.stop()
        raise RuntimeError("mosquitto did not start:\n" + self.child.describe())

    def __exit__(self, *exc):
        if self.child.process.poll() is None:
            self.child.process.terminate()
        self.child.finish(10)

    @property
    def address(self):
        return "127.0.0.1:%d" % self.port


def temporary_folder():
    return tempfile.TemporaryDirectory(prefix="sensornet-deploy-")
