// kvflash-web: the tool's engine in the browser, behind Web Serial.
//
// The engine is the tool's own C++ code compiled to WebAssembly
// (kvflash_web.mjs and kvflash_web.wasm, made by `make web`); this module
// only bridges a Web Serial port, the image files and the events to it. A
// plan is described as in the C library and the Python package (see
// docs/WEB.md):
//
//   import { flash } from "./kvflash-web.mjs";
//   const port = await navigator.serial.requestPort();
//   const job = flash(port, {
//       erase: { AF1: "all" },
//       images: [{ name: "app.hex", bytes }],     // where its addresses say
//       verify: "written",
//   }, (event) => console.log(event.kind, event.step, event.done, event.total));
//   const result = await job.done;   // job.stop() asks it to stop
//   console.log(result.ok, result.message, result.record);
//
// One job runs at a time on a page: the engine runs on the page's thread
// and waits for the line by suspending itself (Asyncify).

import createKvflashEngine from "./kvflash_web.mjs";

// The block numbers and verify levels of the C interface.
export const Block = Object.freeze({ WF: 0, AF0: 1, AF1: 2 });
export const Verify = Object.freeze({ none: 0, all: 1, written: 2 });
const EVENT_KINDS = ["step", "progress", "resend", "map", "image"];
// The rate of the module's serial line: the programs' only one.
const BAUD = 115200;
// The name the port has in the record and the failure lines.
const DEVICE = "webserial";

// The bridge's failures, as small codes that the engine's serial layer
// turns into the C library's error numbers (src/platform/serialPort_web.cpp).
const FAIL = Object.freeze({ EIO: -1, EINTR: -2, EBUSY: -3, EACCES: -4, ENODEV: -5, EINVAL: -6 });

function failureOf(error) {
    switch (error && error.name) {
    case "InvalidStateError": return FAIL.EBUSY;
    case "SecurityError": return FAIL.EACCES;
    case "NotFoundError": return FAIL.ENODEV;
    case "TypeError": return FAIL.EINVAL;
    default: return FAIL.EIO;
    }
}

// A Web Serial port as the engine's serial layer needs it: open at a rate,
// write, read n bytes under time-outs, throw away what came in, the modem
// lines, close. The bytes that arrive are kept in a queue by a reader loop
// that runs while the port is open.
class SerialBridge {
    constructor(port) {
        this.port = port;
        this.chunks = [];
        this.queued = 0;
        this.waiter = null;
        this.stopped = false;
        this.gone = false;
        this.opened = false;
    }

    wake() {
        const w = this.waiter;
        this.waiter = null;
        if (w) w();
    }

    stop() {
        this.stopped = true;
        this.wake();
    }

    async open(baud) {
        if (this.opened) return FAIL.EBUSY;
        try {
            await this.port.open({ baudRate: baud, dataBits: 8, stopBits: 1, parity: "none", flowControl: "none" });
        } catch (e) {
            return failureOf(e);
        }
        this.opened = true;
        this.gone = false;
        this.writer = this.port.writable.getWriter();
        this.reader = this.port.readable.getReader();
        this.loop = this.readLoop();
        return 0;
    }

    async readLoop() {
        try {
            for (;;) {
                const { value, done } = await this.reader.read();
                if (done) break;
                if (value && value.length) {
                    this.chunks.push(value);
                    this.queued += value.length;
                    this.wake();
                }
            }
        } catch (e) {
            // The port went away (unplugged) or the read was cancelled.
        }
        this.gone = true;
        this.wake();
    }

    take(out, at) {
        let n = 0;
        while (at + n < out.length && this.chunks.length) {
            const c = this.chunks[0];
            const k = Math.min(c.length, out.length - at - n);
            out.set(c.subarray(0, k), at + n);
            n += k;
            if (k === c.length) this.chunks.shift();
            else this.chunks[0] = c.subarray(k);
        }
        this.queued -= n;
        return n;
    }

    // Resolves when bytes arrive, the port goes away, a stop comes or ms pass.
    until(ms) {
        return new Promise((resolve) => {
            const timer = Number.isFinite(ms) ? setTimeout(() => { if (this.waiter === done) this.waiter = null; resolve(); }, Math.max(0, ms)) : null;
            const done = () => { if (timer !== null) clearTimeout(timer); resolve(); };
            this.waiter = done;
        });
    }

    async read(count, totalMs, intervalMs, immediate) {
        if (!this.opened) return FAIL.EIO;
        const out = new Uint8Array(count);
        const start = performance.now();
        let got = 0;
        let lastByte = 0;
        for (;;) {
            const n = this.take(out, got);
            if (n > 0) {
                got += n;
                lastByte = performance.now();
            }
            if (got === count || immediate) return out.subarray(0, got);
            if (this.stopped) return FAIL.EINTR;
            if (this.gone) return got > 0 ? out.subarray(0, got) : FAIL.EIO;
            let until = totalMs >= 0 ? start + totalMs : Infinity;
            if (got > 0 && intervalMs > 0) until = Math.min(until, lastByte + intervalMs);
            const now = performance.now();
            if (now >= until) return out.subarray(0, got);
            await this.until(until - now);
        }
    }

    async write(bytes) {
        if (!this.opened || this.gone) return FAIL.EIO;
        if (this.stopped) return FAIL.EINTR;
        try {
            await this.writer.write(bytes);
        } catch (e) {
            return FAIL.EIO;
        }
        return bytes.length;
    }

    discard() {
        this.chunks = [];
        this.queued = 0;
        return 0;
    }

    async signals(dtr, rts) {
        if (!this.opened || typeof this.port.setSignals !== "function") return 0;
        try {
            await this.port.setSignals({ dataTerminalReady: !!dtr, requestToSend: !!rts });
        } catch (e) {
            return FAIL.EIO;
        }
        return 0;
    }

    // Lets the port go whatever state the line is in: the reader and the
    // writer released, the port closed, so that the page (or another tab)
    // can open it again.
    async close() {
        if (!this.opened) return 0;
        this.opened = false;
        let failed = 0;
        try { await this.reader.cancel(); } catch (e) { /* already gone */ }
        try { await this.loop; } catch (e) { /* ended */ }
        try { this.reader.releaseLock(); } catch (e) { /* released */ }
        try { this.writer.releaseLock(); } catch (e) { /* released */ }
        try { await this.port.close(); } catch (e) { failed = FAIL.EIO; }
        this.wake();
        return failed;
    }
}

let enginePromise = null;
let busy = false;

// The engine, loaded once per page.
export function loadEngine() {
    if (!enginePromise) enginePromise = createKvflashEngine();
    return enginePromise;
}

function cString(engine, text) {
    const size = engine.lengthBytesUTF8(text) + 1;
    const at = engine._malloc(size);
    engine.stringToUTF8(text, at, size);
    return at;
}

function withString(engine, text, use) {
    const at = cString(engine, text);
    try { return use(at); } finally { engine._free(at); }
}

function withBytes(engine, bytes, use) {
    const at = engine._malloc(Math.max(1, bytes.length));
    engine.HEAPU8.set(bytes, at);
    try { return use(at); } finally { engine._free(at); }
}

function blockOf(name) {
    if (!(name in Block)) throw new TypeError(`no block "${name}" (WF, AF0 or AF1)`);
    return Block[name];
}

// A page list (numbers 0 to 63) or "all" as the C interface's mask; a BigInt passes as is.
function maskOf(pages) {
    if (pages === "all") return 0xFFFFFFFFFFFFFFFFn;
    if (typeof pages === "bigint") return pages;
    let mask = 0n;
    for (const p of pages) {
        if (!Number.isInteger(p) || p < 0 || p > 63) throw new TypeError(`no page ${p} (0 to 63)`);
        mask |= 1n << BigInt(p);
    }
    return mask;
}

function bytesOf(image) {
    if (image.bytes instanceof Uint8Array) return image.bytes;
    if (image.bytes instanceof ArrayBuffer) return new Uint8Array(image.bytes);
    throw new TypeError(`image ${image.name || ""}: bytes must be a Uint8Array or an ArrayBuffer`);
}

// Builds the C plan from a description. Files go into the engine's
// in-memory file system under their own names, so that the record and the
// failure lines name them as the programs would.
function buildPlan(engine, plan, folder, log, preamble) {
    const p = engine._kvflash_plan_new();
    if (!p) throw new Error("out of memory");
    const check = (r, what) => {
        if (r !== 0) throw new TypeError(`${what}: ${engine.UTF8ToString(engine._kvflash_strerror(r))}`);
    };
    try {
        check(withString(engine, DEVICE, (d) => engine._kvflash_plan_serial(p, d, preamble ? 1 : 0)), "serial");
        for (const [block, pages] of Object.entries(plan.erase || {}))
            check(engine._kvflash_plan_erase(p, blockOf(block), maskOf(pages)), `erase ${block}`);
        if (plan.eraseTouched) check(engine._kvflash_plan_erase_touched(p, 1), "eraseTouched");
        let n = 0;
        const used = new Set();
        for (const image of plan.images || []) {
            if (image.data !== undefined) {
                const data = image.data instanceof Uint8Array ? image.data : new Uint8Array(image.data);
                check(withBytes(engine, data, (at) => engine._kvflash_plan_data(p, image.address >>> 0, at, data.length)), "data");
                continue;
            }
            // Relative to the job's folder, the engine's working folder,
            // so that the record names the file as the programs do when
            // run beside it; a second file of the same name gets a folder.
            const name = String(image.name || `image${n}`).replace(/[\/\\]/g, "_");
            let path = name;
            if (used.has(name)) {
                const dir = `${n}`;
                engine.FS.mkdir(`${folder}/${dir}`);
                path = `${dir}/${name}`;
            }
            used.add(name);
            n++;
            engine.FS.writeFile(`${folder}/${path}`, bytesOf(image));
            withString(engine, path, (at) => {
                if (image.block !== undefined) check(engine._kvflash_plan_image_block(p, blockOf(image.block), at), name);
                else if (image.address !== undefined) check(engine._kvflash_plan_image_at(p, image.address >>> 0, at), name);
                else check(engine._kvflash_plan_image_file(p, at), name);
            });
        }
        const verify = plan.verify === undefined ? "written" : plan.verify;
        if (!(verify in Verify)) throw new TypeError(`verify: "${verify}" (none, all or written)`);
        check(engine._kvflash_plan_verify(p, Verify[verify]), "verify");
        if (plan.chunk) check(engine._kvflash_plan_chunk(p, plan.chunk >>> 0), "chunk");
        if (plan.unit) check(withString(engine, plan.unit, (at) => engine._kvflash_plan_unit(p, at)), "unit");
        if (plan.skipBlank) check(engine._kvflash_plan_skip_blank(p, 1), "skipBlank");
        check(withString(engine, log, (at) => engine._kvflash_plan_log(p, at)), "log");
        return p;
    } catch (e) {
        engine._kvflash_plan_free(p);
        throw e;
    }
}

function eventOf(engine, e) {
    return {
        kind: EVENT_KINDS[e.kind] || String(e.kind),
        step: e.stepName,
        done: e.done,
        total: e.total,
        image: e.image === null ? null : e.image.replace(/^.*\//, ""),
        address: e.address,
        seq: e.seq,
        pages: (BigInt(e.pagesHigh) << 32n) | BigInt(e.pagesLow),
    };
}

let jobs = 0;

// Runs one plan on a Web Serial port: opens the port, erases, programs,
// reads back, closes the port, and settles `done` with the result and the
// run's record (the record kv_flashprogram --log writes for the same job,
// with "program": "kv_flashweb"). onEvent receives the run's events.
// options.preamble (default true) sends the module's wake-up preamble
// before every frame, as the programs do unless told -d0.
export function flash(port, plan, onEvent, options = {}) {
    let context = 0;
    let engineRef = null;
    let bridge = null;
    let stopAsked = false;
    const done = (async () => {
        if (busy) throw new Error("a job is already running on this page");
        busy = true;
        const engine = await loadEngine();
        engineRef = engine;
        const folder = `/job${++jobs}`;
        const log = `${folder}/record.jsonl`;
        let p = 0;
        try {
            engine.FS.mkdir(folder);
            engine.FS.chdir(folder);
            p = buildPlan(engine, plan || {}, folder, log, options.preamble !== false);
            bridge = new SerialBridge(port);
            engine.kvBridge = bridge;
            engine.kvEvents = (e) => { if (onEvent) onEvent(eventOf(engine, e)); };
            context = engine._kvflash_new();
            engine._kvweb_attachEvents(context);
            if (stopAsked) { engine._kvflash_stop(context); bridge.stop(); }
            const r = await engine.ccall("kvflash_run_link", "number", ["number", "number"], [context, p], { async: true });
            const text = (f) => engine.UTF8ToString(f(context));
            const record = text(engine._kvflash_record);
            return {
                ok: r === 0,
                result: r,
                resultName: engine.UTF8ToString(engine._kvflash_result_name(r)),
                resultText: engine.UTF8ToString(engine._kvflash_strerror(r)),
                step: engine.UTF8ToString(engine._kvflash_step_name(engine._kvflash_last_step(context))),
                message: text(engine._kvflash_message),
                detail: text(engine._kvflash_detail),
                record: record ? JSON.parse(record) : null,
                recordText: record,
                skippedBytes: Number(engine._kvflash_skipped_bytes(context)),
            };
        } finally {
            if (bridge) await bridge.close();
            if (context) engine._kvflash_free(context);
            context = 0;
            if (p) engine._kvflash_plan_free(p);
            engine.kvEvents = null;
            try { engine.FS.chdir("/"); } catch (e) { /* stays */ }
            try { removeTree(engine.FS, folder); } catch (e) { /* nothing written */ }
            busy = false;
        }
    })();
    return {
        done,
        // Asks the run to stop: the step under way ends with "Interrupted
        // system call", the port is released, and `done` settles.
        stop() {
            stopAsked = true;
            if (engineRef && context) engineRef._kvflash_stop(context);
            if (bridge) bridge.stop();
        },
    };
}

function removeTree(FS, path) {
    const st = FS.stat(path);
    if (FS.isDir(st.mode)) {
        for (const name of FS.readdir(path)) if (name !== "." && name !== "..") removeTree(FS, `${path}/${name}`);
        FS.rmdir(path);
    } else {
        FS.unlink(path);
    }
}

// True when this browser can reach a serial port.
export function hasWebSerial() {
    return typeof navigator !== "undefined" && "serial" in navigator;
}
