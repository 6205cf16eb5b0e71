"""The same extraction and hashing as extract_release, written with zipfile and hashlib.

usage: extract_bench.py ARCHIVE DESCRIPTOR STAGE
Prints one JSON line: {"seconds", "peak_kb", "files"}.
"""
import hashlib
import json
import os
import shutil
import sys
import time
import zipfile

CHUNK = 262144
DOCUMENTS = {"第三方许可", "先看这里.txt", "本次更新.txt", "组件版本.txt", "第三方组件说明.txt"}


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(CHUNK):
            h.update(chunk)
    return h.hexdigest()


def extract(archive, release, stage):
    if os.stat(archive).st_size != release["size"] or digest(archive) != release["sha256"]:
        raise ValueError("安装包校验失败")
    root = "栗栗助手" + release["version"] + "-联网版"
    program = "栗栗助手" + release["version"] + ".exe"
    manifest = {}
    with zipfile.ZipFile(archive) as z:
        infos = z.infolist()
        if len(infos) > 20000 or sum(i.file_size for i in infos) > 2147483648:
            raise ValueError("更新包展开大小异常")
        seen, plan = set(), []
        for info in infos:
            parts = info.filename.rstrip("/").split("/")
            if any(p in ("", ".", "..") for p in parts):
                raise ValueError("更新包路径不安全")
            if parts[0] != root:
                raise ValueError("更新包版本目录不匹配")
            if (info.external_attr >> 16) & 0xF000 not in (0, 0x8000, 0x4000):
                raise ValueError("更新包含特殊文件")
            if len(parts) == 1:
                continue
            relative = "/".join(parts[1:])
            if relative.casefold() in seen:
                raise ValueError("更新包含重复路径")
            seen.add(relative.casefold())
            if parts[1] not in DOCUMENTS and parts[1] not in ("_internal", program):
                raise ValueError("更新包包含非程序文件")
            plan.append((info, relative))
        for info, relative in plan:
            target = os.path.join(stage, *relative.split("/"))
            if info.is_dir():
                os.makedirs(target, exist_ok=True)
                continue
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with z.open(info) as source, open(target, "xb") as out:
                shutil.copyfileobj(source, out, CHUNK)
            manifest[relative] = digest(target)
    return manifest


def peak_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def main():
    archive, descriptor, stage = sys.argv[1:4]
    with open(descriptor, encoding="utf-8") as f:
        release = json.load(f)
    start = time.perf_counter()
    manifest = extract(archive, release, stage)
    seconds = time.perf_counter() - start
    print(json.dumps({"seconds": seconds, "peak_kb": peak_kb(), "files": len(manifest)}))


if __name__ == "__main__":
    main()
