"""Update routes of the stand-in: the manifest endpoint and the package, made and signed at test time.

Program side:
  GET  /updates/latest.json       by the manifest mode: "none" 204 (default), "manifest" the
                                  published manifest, "error" 500, "stall" waits stall_ms first
                                  (then answers as "manifest" when one is published, else 204)
  GET  /updates/package/{name}    the published package in 100,000-byte writes; by the package
                                  mode: with or without Content-Length, 404, or a body that breaks
                                  off halfway

Control API:
  GET  /__control/updates/key       {"pubkey": Base64 of the minisign public-key file}; the key
                                    pair is made once per stand-in with `minisign -G -W`
  POST /__control/updates/publish   makes a package and its manifest and switches to "manifest":
        {"version": "0.2.0",            offered version
         "declared_version"?: text,     VERSION inside the package (default: version)
         "folder"?: path,               the version folder to pack (default: a tiny fake program)
         "payload_bytes"?: N,           adds share/payload.bin with N random bytes
         "compress"?: bool,             gzip (default true)
         "signature"?: "ED" | "Ed" | "other-key" | "tampered" | "none",
         "platform"?: text,             manifest platform key (default linux-x86_64)
         "url"?: text,                  replaces the package URL in the manifest
         "extra_entries"?: [{"name", "type": "file"|"symlink"|"hardlink"|"fifo", "target"?}],
         "once"?: bool}                 back to "none" after the manifest was served once
        -> {"manifest", "package_size", "package_sha256"}
  POST /__control/updates/mode      {"manifest"?: mode, "stall_ms"?: N, "once"?: bool,
                                     "package"?: "length" | "no-length" | "404" | "broken"}
  GET  /__control/updates/state     {"manifest_mode", "package_mode", "manifest_hits", "package_hits"}
"""

import asyncio
import base64
import hashlib
import io
import os
import shutil
import subprocess
import tarfile
import tempfile

from aiohttp import web

WRITE_SIZE = 100_000
PLATFORM = "linux-x86_64"


class UpdateState:
    def __init__(self):
        self.workdir = None
        self.keys = {}
        self.reset()

    def reset(self):
        self.manifest = None
        self.package = b""
        self.manifest_mode = "none"
        self.package_mode = "length"
        self.stall_ms = 0
        self.once = False
        self.manifest_hits = 0
        self.manifest_requests = 0  # every request of the manifest endpoint, whatever it answered
        self.package_hits = 0

    def dir(self):
        if self.workdir is None:
            self.workdir = tempfile.mkdtemp(prefix="standin-updates-")
        return self.workdir

    def key(self, name):
        """A minisign key pair (public-key path, secret-key path), made once per name."""
        if name not in self.keys:
            pub = os.path.join(self.dir(), f"{name}.pub")
            sec = os.path.join(self.dir(), f"{name}.key")
            subprocess.run(["minisign", "-G", "-W", "-f", "-p", pub, "-s", sec], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.keys[name] = (pub, sec)
        return self.keys[name]

    def pubkey_b64(self, name="main"):
        with open(self.key(name)[0], "rb") as f:
            return base64.b64encode(f.read()).decode()


def _add_bytes(tar, name, data, mode=0o644):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mode = mode
    tar.addfile(info, io.BytesIO(data))


def _make_package(spec):
    buffer = io.BytesIO()
    mode = "w:gz" if spec.get("compress", True) else "w"
    kwargs = {"compresslevel": 1} if mode == "w:gz" else {}
    with tarfile.open(fileobj=buffer, mode=mode, format=tarfile.GNU_FORMAT, **kwargs) as tar:
        declared = spec.get("declared_version", spec["version"])
        _add_bytes(tar, "VERSION", (declared + "\n").encode())
        folder = spec.get("folder")
        if folder:
            for name in sorted(os.listdir(folder)):
                if name == "VERSION":
                    continue
                tar.add(os.path.join(folder, name), arcname=name, recursive=True)
        else:
            _add_bytes(tar, "bin/virel-assistant", b"#!/bin/sh\necho fake program\n", 0o755)
        if spec.get("payload_bytes"):
            _add_bytes(tar, "share/payload.bin", os.urandom(int(spec["payload_bytes"])))
        for extra in spec.get("extra_entries", []):
            info = tarfile.TarInfo(extra["name"])
            kind = extra.get("type", "file")
            if kind == "symlink":
                info.type = tarfile.SYMTYPE
                info.linkname = extra.get("target", "/etc/passwd")
                tar.addfile(info)
            elif kind == "hardlink":
                info.type = tarfile.LNKTYPE
                info.linkname = extra.get("target", "VERSION")
                tar.addfile(info)
            elif kind == "fifo":
                info.type = tarfile.FIFOTYPE
                tar.addfile(info)
            elif kind == "device":
                info.type = tarfile.CHRTYPE
                info.devmajor, info.devminor = 1, 3
                tar.addfile(info)
            else:
                _add_bytes(tar, extra["name"], extra.get("text", "x").encode())
    return buffer.getvalue()


def _sign(updates, package, how):
    if how == "none":
        return ""
    key = "other" if how == "other-key" else "main"
    _, secret = updates.key(key)
    path = os.path.join(updates.dir(), "package.bin")
    with open(path, "wb") as f:
        f.write(package)
    args = ["minisign", "-S", "-s", secret, "-m", path, "-x", path + ".minisig", "-t", "virel test package"]
    if how == "Ed":
        args.insert(2, "-l")
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(path + ".minisig", "rb") as f:
        text = f.read()
    if how == "tampered":
        text = text.replace(b"virel test package", b"virel test packagE")
    return base64.b64encode(text).decode()


def register(app, state):
    updates = UpdateState()
    state.on_reset(updates.reset)

    async def latest(request):
        updates.manifest_requests += 1
        mode = updates.manifest_mode
        if mode == "stall":
            await asyncio.sleep(updates.stall_ms / 1000.0)
            mode = "manifest" if updates.manifest else "none"
        if mode == "error":
            return web.Response(status=500, text="manifest failure")
        if mode == "manifest" and updates.manifest is not None:
            updates.manifest_hits += 1
            if updates.once:
                updates.manifest_mode = "none"
            return web.json_response(updates.manifest)
        return web.Response(status=204)

    async def package(request):
        updates.package_hits += 1
        mode = updates.package_mode
        if mode == "404":
            return web.Response(status=404, text="no such package")
        data = updates.package
        response = web.StreamResponse(status=200, headers={"Content-Type": "application/octet-stream"})
        if mode != "no-length":
            response.content_length = len(data)
        else:
            response.enable_chunked_encoding()
        await response.prepare(request)
        limit = len(data) // 2 if mode == "broken" else len(data)
        try:
            for offset in range(0, limit, WRITE_SIZE):
                await response.write(data[offset:min(offset + WRITE_SIZE, limit)])
                await asyncio.sleep(0)
        except ConnectionResetError:  # the client stopped reading (a refused size)
            raise asyncio.CancelledError()
        if mode == "broken":
            request.transport.close()
            raise asyncio.CancelledError()
        await response.write_eof()
        return response

    async def control_key(request):
        return web.json_response({"pubkey": updates.pubkey_b64()})

    async def control_publish(request):
        spec = await request.json()
        loop = asyncio.get_running_loop()
        data = await loop.run_in_executor(None, _make_package, spec)
        signature = await loop.run_in_executor(None, _sign, updates, data, spec.get("signature", "ED"))
        name = f"virel-assistant-{spec['version']}.tar" + (".gz" if spec.get("compress", True) else "")
        url = spec.get("url") or f"http://127.0.0.1:{request.url.port}/updates/package/{name}"
        updates.package = data
        updates.manifest = {
            "version": spec["version"],
            "notes": spec.get("notes", "test update"),
            "pub_date": "2026-01-01T00:00:00Z",
            "platforms": {spec.get("platform", PLATFORM): {"url": url, "signature": signature}},
        }
        updates.manifest_mode = "manifest"
        updates.once = bool(spec.get("once", False))
        return web.json_response({"manifest": updates.manifest, "package_size": len(data),
                                  "package_sha256": hashlib.sha256(data).hexdigest()})

    async def control_mode(request):
        body = await request.json()
        if "manifest" in body:
            updates.manifest_mode = body["manifest"]
        if "stall_ms" in body:
            updates.stall_ms = int(body["stall_ms"])
        if "once" in body:
            updates.once = bool(body["once"])
        if "package" in body:
            updates.package_mode = body["package"]
        return web.json_response({"ok": True})

    async def control_state(request):
        return web.json_response({"manifest_mode": updates.manifest_mode, "package_mode": updates.package_mode,
                                  "manifest_hits": updates.manifest_hits, "manifest_requests": updates.manifest_requests,
                                  "package_hits": updates.package_hits})

    async def cleanup(_app):
        if updates.workdir:
            shutil.rmtree(updates.workdir, ignore_errors=True)

    app.router.add_get("/updates/latest.json", latest)
    app.router.add_get("/updates/package/{name}", package)
    app.router.add_get("/__control/updates/key", control_key)
    app.router.add_post("/__control/updates/publish", control_publish)
    app.router.add_post("/__control/updates/mode", control_mode)
    app.router.add_get("/__control/updates/state", control_state)
    app.on_cleanup.append(cleanup)
