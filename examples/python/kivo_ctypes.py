#!/usr/bin/env python3
"""Calling the kivo library from Python through ctypes, as a main application written in Python
would: answer the updater's probe, refuse an older library, acknowledge its start, update itself
from a signed release feed, read the build's producer identity, ask whether an update is running,
publish and read a run status, and handle a refusal through the error object.

Usage: kivo_ctypes.py LIBRARY                        a normal start: acknowledge, show the notice
       kivo_ctypes.py LIBRARY --update-probe PATH    the updater's probe run
       kivo_ctypes.py LIBRARY --update-from-feed FEED
                                                     check FEED, download, prepare, start the
                                                     updater, exit
       kivo_ctypes.py LIBRARY WORK                   the calls above and more, tried in WORK

LIBRARY is the path of libkivo.so or kivo.dll. A program in Python ships as 栗栗助手.exe (its
launcher) with the interpreter, this script and the library in _internal/, so the library's folder
tells where the installation is; the release's public key lies in _internal/assets/release-public.hex.
"""
import ctypes
import json
import os
import sys
import tempfile
import time

KIVO_OK = 0
# The kivo.h this program was written against: 1.1.0, as KIVO_MAKE_VERSION forms it.
KIVO_VERSION = 1 * 1000000 + 1 * 1000 + 0
# The version of this program: each release of it states its own.
VERSION = "2.02.4"
PROGRESS = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_uint64, ctypes.c_uint64, ctypes.c_void_p)


class KivoError(Exception):
    def __init__(self, status, kind, message, winerror, errno):
        super().__init__(f"{kind}: {message}")
        self.status, self.kind, self.message, self.winerror, self.errno = status, kind, message, winerror, errno


class Kivo:
    def __init__(self, path):
        lib = ctypes.CDLL(path)
        lib.kivo_error_kind.restype = ctypes.c_char_p
        lib.kivo_error_message.restype = ctypes.c_char_p
        lib.kivo_free.argtypes = [ctypes.c_void_p]
        lib.kivo_version.restype = ctypes.c_uint32
        self.lib = lib

    def version(self):
        return self.lib.kivo_version()

    def serves_this_program(self):
        """The same major version as the one written against, and nothing older."""
        loaded = self.version()
        return loaded // 1000000 == KIVO_VERSION // 1000000 and loaded >= KIVO_VERSION

    def answer_probe(self, path, version):
        self._call("kivo_answer_probe", path.encode(), version.encode())

    def startup_ack(self, version):
        self._call("kivo_startup_ack", version.encode())

    def _call(self, name, *args):
        error = ctypes.c_void_p()
        function = getattr(self.lib, name)
        status = function(*args, ctypes.byref(error))
        if status == KIVO_OK:
            return
        if not error:
            raise KivoError(status, "OutOfMemory", "", None, None)
        code, number = ctypes.c_uint32(), ctypes.c_int()
        has_code = self.lib.kivo_error_winerror(error, ctypes.byref(code))
        has_errno = self.lib.kivo_error_errno(error, ctypes.byref(number))
        failure = KivoError(status, self.lib.kivo_error_kind(error).decode(), self.lib.kivo_error_message(error).decode(),
                            code.value if has_code else None, number.value if has_errno else None)
        self.lib.kivo_free(error)
        raise failure

    def _text(self, name, *args):
        out = ctypes.c_void_p()
        self._call(name, *args, ctypes.byref(out))
        try:
            return ctypes.string_at(out).decode()
        finally:
            self.lib.kivo_free(out)

    def current_producer(self):
        return json.loads(self._text("kivo_current_producer"))

    def installation_is_updating(self, installation):
        updating = ctypes.c_int()
        self._call("kivo_installation_is_updating", installation.encode(), ctypes.byref(updating))
        return bool(updating.value)

    def publish(self, directory, record):
        channel = ctypes.c_void_p()
        self._call("kivo_status_channel_open", directory.encode(), ctypes.byref(channel))
        try:
            written = ctypes.c_int()
            self._call("kivo_status_channel_publish", channel, json.dumps(record).encode(), ctypes.byref(written),
                       None)
            return bool(written.value)
        finally:
            self.lib.kivo_free(channel)

    def read_run_status(self, directory):
        return json.loads(self._text("kivo_read_run_status", directory.encode()))

    def prepare_update(self, archive, release, installation, executable, current_version):
        return self._text("kivo_prepare_update", archive.encode(), json.dumps(release).encode(),
                          installation.encode(), executable.encode(), current_version.encode(), None)

    def start_helper(self, plan):
        pid = ctypes.c_uint32()
        self._call("kivo_start_helper", plan.encode(), ctypes.byref(pid))
        return pid.value

    def startup_notice(self, installation):
        return self._text("kivo_startup_notice", installation.encode())

    def check_update(self, feed, public_key, current_version):
        """The offered release, or None when the feed offers nothing newer."""
        out = ctypes.c_void_p()
        self._call("kivo_check_update", feed.encode(), public_key.encode(), current_version.encode(), None,
                   ctypes.byref(out))
        if not out:
            return None
        try:
            return json.loads(ctypes.string_at(out).decode())
        finally:
            self.lib.kivo_free(out)

    def download_release(self, release, cache_directory, progress):
        """progress(done, total) returning False cancels, keeping the partial file for later."""
        callback = PROGRESS(lambda done, total, context: 1 if progress(done, total) else 0)
        return json.loads(self._text("kivo_download_release", json.dumps(release).encode(), cache_directory.encode(),
                                     callback, None))


def installation_of(library):
    return os.path.dirname(os.path.dirname(os.path.abspath(library)))


def update_from_feed(kivo, library, feed):
    installation = installation_of(library)
    with open(os.path.join(installation, "_internal", "assets", "release-public.hex"), encoding="utf-8") as file:
        key = file.read()
    release = kivo.check_update(feed, key, VERSION)
    if release is None:
        print("no update")
        return
    # The download cache lies outside the installation, which an update moves aside.
    local = os.environ.get("LOCALAPPDATA")
    cache = (os.path.join(local, "KivoFishing", "download-cache") if local
             else os.path.join(tempfile.gettempdir(), "KivoFishing-download-cache"))
    shown = [-1]

    def progress(done, total):
        percent = done * 100 // total if total else 100
        if percent // 10 != shown[0] // 10:
            shown[0] = percent
            print(f"download {percent} %", file=sys.stderr)
        return True

    downloaded = kivo.download_release(release, cache, progress)
    print("downloaded", downloaded["archive"])
    plan = kivo._text("kivo_prepare_update", downloaded["archive"].encode(), downloaded["descriptor"].encode(),
                      installation.encode(), os.path.join(installation, "栗栗助手.exe").encode(),
                      VERSION.encode(), None)
    # The updater waits for this process to exit before it changes anything.
    print(f"updating: plan {plan}, updater {kivo.start_helper(plan)}")


def main():
    kivo = Kivo(sys.argv[1])
    if len(sys.argv) == 4 and sys.argv[2] == "--update-probe":
        kivo.answer_probe(sys.argv[3], VERSION)
        return
    if not kivo.serves_this_program():
        sys.exit(f"the kivo library {kivo.version()} is older than {KIVO_VERSION}")
    if len(sys.argv) == 4 and sys.argv[2] == "--update-from-feed":
        update_from_feed(kivo, sys.argv[1], sys.argv[3])
        return
    # Here the real application opens its window; then it acknowledges its start.
    awaited = "KIVO_UPDATE_ACK" in os.environ
    kivo.startup_ack(VERSION)
    if len(sys.argv) == 2:
        print(f"kivo example (Python) {VERSION} started with library {kivo.version()}", flush=True)
        notice = kivo.startup_notice(installation_of(sys.argv[1]))
        if notice:
            print("notice:", notice)
        # The updater takes the acknowledgement only from a process that still runs when it reads it,
        # as a real application does with its window open; this one has no window, so it stays a
        # moment for an updater that waits.
        if awaited:
            time.sleep(2)
        return
    work = sys.argv[2]
    runs = os.path.join(work, "runs")
    os.makedirs(runs, exist_ok=True)

    producer = kivo.current_producer()
    assert producer.get("version") == VERSION, producer
    assert kivo.installation_is_updating(work) is False

    assert kivo.publish(runs, {"message": "working", "heartbeat": 1.5})
    record = kivo.read_run_status(runs)
    assert record["message"] == "working" and record["status_sequence"] == 1, record

    # A refusal comes back as an exception carrying the library's kind and message.
    try:
        kivo.prepare_update(os.path.join(work, "a.zip"), {"version": "2.02"}, work, os.path.join(work, "x.exe"),
                            VERSION)
        raise AssertionError("a malformed version was accepted")
    except KivoError as error:
        assert error.kind == "ValidationError" and error.message == "无效版本号", error

    # A missing argument is refused, not a crash.
    try:
        kivo._call("kivo_startup_notice", None, ctypes.byref(ctypes.c_void_p()))
        raise AssertionError("a NULL installation was accepted")
    except KivoError as error:
        assert error.status == 2 and "NULL" in error.message, error

    print("kivo through ctypes: producer", producer, "- run status", record["message"])


if __name__ == "__main__":
    main()
