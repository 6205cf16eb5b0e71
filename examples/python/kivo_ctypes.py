#!/usr/bin/env python3
"""Calling the kivo library from Python through ctypes, as a main application written in Python
would: answer the updater's probe, refuse an older library, acknowledge its start, read the build's
producer identity, ask whether an update is running, publish and read a run status, and handle a
refusal through the error object.

Usage: kivo_ctypes.py LIBRARY WORK                  (LIBRARY: path of libkivo.so or kivo.dll;
       kivo_ctypes.py LIBRARY --update-probe PATH    WORK: a directory)
"""
import ctypes
import json
import os
import sys

KIVO_OK = 0
# The kivo.h this program was written against: 1.0.0, as KIVO_MAKE_VERSION forms it.
KIVO_VERSION = 1 * 1000000 + 0 * 1000 + 0
VERSION = "2.02.4"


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


def main():
    kivo = Kivo(sys.argv[1])
    if len(sys.argv) == 4 and sys.argv[2] == "--update-probe":
        kivo.answer_probe(sys.argv[3], VERSION)
        return
    if not kivo.serves_this_program():
        sys.exit(f"the kivo library {kivo.version()} is older than {KIVO_VERSION}")
    kivo.startup_ack(VERSION)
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
