// The page: what the operator chooses, handed to kvflash-web.mjs as a plan;
// the run's events drawn as one progress bar per step.
import { flash, hasWebSerial, loadEngine } from "./kvflash-web.mjs";

const $ = (id) => document.getElementById(id);
const state = { port: null, files: [], job: null, record: null };

// What a file's first bytes say it is: the readers of the engine decide in
// the end, this only picks the default place on the page.
function kindOf(bytes) {
    if (bytes.length >= 4 && bytes[0] === 0x7f && bytes[1] === 0x45 && bytes[2] === 0x4c && bytes[3] === 0x46) return "ELF";
    let i = 0;
    while (i < bytes.length && (bytes[i] === 0x20 || bytes[i] === 0x09 || bytes[i] === 0x0d || bytes[i] === 0x0a)) i++;
    if (bytes[i] === 0x3a) return "Intel HEX";
    if (bytes[i] === 0x53 && bytes[i + 1] >= 0x30 && bytes[i + 1] <= 0x39) return "S-record";
    return "raw";
}

function sizeText(n) {
    return n >= 1024 ? `${(n / 1024).toFixed(1)} KiB` : `${n} B`;
}

function timeText(seconds) {
    if (!Number.isFinite(seconds)) return "";
    const s = Math.max(0, Math.round(seconds));
    return s >= 60 ? `${Math.floor(s / 60)} min ${s % 60} s` : `${s} s`;
}

// Why Start cannot be pressed yet; "" when it can.
function blocker() {
    if (!hasWebSerial()) return "This browser has no Web Serial.";
    if (!state.port) return "Choose a serial port first.";
    if (state.job) return "A run is under way.";
    const erases = ["WF", "AF0", "AF1"].some((b) => $(`erase-${b}`).value !== "none");
    if (!state.files.length && !erases) return "Add an image file or choose an erase.";
    for (const f of state.files) {
        if (f.kind === "raw" && f.where === "") return `Choose where ${f.name} goes.`;
        if (f.where === "at" && !/^(0x)?[0-9a-f]{1,8}$/i.test(f.address.trim())) return `Give ${f.name} an address such as 0x0801F800.`;
    }
    return "";
}

function refresh() {
    const why = blocker();
    $("start").disabled = why !== "";
    $("why-not").textContent = why;
    $("stop").disabled = !state.job;
    $("choose-port").disabled = !!state.job || !hasWebSerial();
}

function renderFiles() {
    const body = $("files").tBodies[0];
    body.replaceChildren();
    $("files").hidden = state.files.length === 0;
    state.files.forEach((f, index) => {
        const row = body.insertRow();
        const name = row.insertCell();
        name.textContent = f.name;
        const kind = document.createElement("div");
        kind.className = "muted";
        kind.textContent = f.kind;
        name.append(kind);
        const size = row.insertCell();
        size.className = "size";
        size.textContent = sizeText(f.bytes.length);
        const where = row.insertCell();
        const box = document.createElement("div");
        box.className = "where";
        const select = document.createElement("select");
        select.setAttribute("aria-label", `Where ${f.name} goes`);
        const options = f.kind === "raw"
            ? [["", "choose…"], ["WF", "start of WF"], ["AF0", "start of AF0"], ["AF1", "start of AF1"], ["at", "at an address"]]
            : [["file", "where its addresses say"]];
        for (const [value, text] of options) select.add(new Option(text, value, false, value === f.where));
        select.addEventListener("change", () => { f.where = select.value; renderFiles(); });
        box.append(select);
        if (f.where === "at") {
            const address = document.createElement("input");
            address.type = "text";
            address.className = "address";
            address.placeholder = "0x0801F800";
            address.value = f.address;
            address.setAttribute("aria-label", `Address of ${f.name}`);
            address.addEventListener("input", () => { f.address = address.value; refresh(); });
            box.append(address);
        }
        where.append(box);
        const remove = row.insertCell();
        const button = document.createElement("button");
        button.type = "button";
        button.textContent = "Remove";
        button.addEventListener("click", () => { state.files.splice(index, 1); renderFiles(); });
        remove.append(button);
    });
    refresh();
}

async function addFiles(list) {
    for (const file of list) {
        const bytes = new Uint8Array(await file.arrayBuffer());
        const kind = kindOf(bytes);
        state.files.push({ name: file.name, bytes, kind, where: kind === "raw" ? "" : "file", address: "" });
    }
    renderFiles();
}

function planOf() {
    const erase = {};
    for (const b of ["WF", "AF0", "AF1"]) if ($(`erase-${b}`).value === "all") erase[b] = "all";
    const images = state.files.map((f) => {
        if (f.where === "file") return { name: f.name, bytes: f.bytes };
        if (f.where === "at") return { name: f.name, bytes: f.bytes, address: parseInt(f.address.trim().replace(/^0x/i, ""), 16) };
        return { name: f.name, bytes: f.bytes, block: f.where };
    });
    return {
        erase,
        eraseTouched: $("erase-touched").checked,
        images,
        verify: $("verify").value,
        skipBlank: $("skip-blank").checked,
    };
}

// One list item per step, with its bar, rate and time left.
function stepView() {
    let current = null;
    let started = 0;
    return (event) => {
        if (event.kind === "step") {
            const item = document.createElement("li");
            const line = document.createElement("div");
            line.className = "name";
            const name = document.createElement("span");
            name.textContent = event.step;
            const rate = document.createElement("span");
            rate.className = "rate";
            line.append(name, rate);
            const bar = document.createElement("progress");
            bar.max = 1;
            bar.value = 0;
            item.append(line, bar);
            $("steps").append(item);
            if (current) current.bar.value = current.bar.max;
            current = { bar, rate, step: event.step };
            started = performance.now();
            return;
        }
        if (event.kind === "progress" && current && event.total > 0) {
            current.bar.max = event.total;
            current.bar.value = event.done;
            const seconds = (performance.now() - started) / 1000;
            if (seconds > 0.2 && event.done > 0) {
                const perSecond = event.done / seconds;
                const left = (event.total - event.done) / perSecond;
                current.rate.textContent = `${sizeText(Math.round(perSecond))}/s, ${timeText(left)} left`;
            }
        }
    };
}

async function start() {
    if (blocker()) return;
    $("steps").replaceChildren();
    $("failure").hidden = true;
    $("download").hidden = true;
    $("result").className = "";
    delete $("result").dataset.result;
    $("result").textContent = "Running…";
    state.record = null;
    let plan;
    try {
        plan = planOf();
    } catch (e) {
        $("result").textContent = String(e.message || e);
        return;
    }
    state.job = flash(state.port, plan, stepView(), { preamble: $("preamble").checked });
    refresh();
    try {
        const result = await state.job.done;
        $("steps").querySelectorAll("progress").forEach((bar) => { if (result.ok) bar.value = bar.max; });
        $("result").className = result.ok ? "ok" : "failed";
        $("result").dataset.result = result.resultName;
        $("result").textContent = result.ok ? "Done: the module is programmed."
            : result.resultName === "KVFLASH_ERR_STOPPED" ? `Stopped during ${result.step}.`
            : `Failed during ${result.step}: ${result.resultText}.`;
        if (!result.ok) {
            // The lines kv_flashprogram prints for the same failure.
            $("failure").textContent = (result.detail ? result.detail + "\n" : "") + result.message;
            $("failure").hidden = false;
        }
        state.record = result.recordText;
        $("download").hidden = !state.record;
    } catch (e) {
        $("result").className = "failed";
        $("result").textContent = String(e.message || e);
    } finally {
        state.job = null;
        refresh();
    }
}

function download() {
    if (!state.record) return;
    const blob = new Blob([state.record + "\n"], { type: "application/json" });
    const a = document.createElement("a");
    a.href = URL.createObjectURL(blob);
    a.download = `kv_flashweb-record-${new Date().toISOString().replace(/[:.]/g, "-")}.json`;
    a.click();
    setTimeout(() => URL.revokeObjectURL(a.href), 1000);
}

function wire() {
    if (!hasWebSerial()) $("no-serial").hidden = false;
    $("choose-port").addEventListener("click", async () => {
        try {
            state.port = await navigator.serial.requestPort();
            const info = state.port.getInfo ? state.port.getInfo() : {};
            $("port-name").textContent = info.usbVendorId !== undefined
                ? `USB adapter ${info.usbVendorId.toString(16).padStart(4, "0")}:${(info.usbProductId || 0).toString(16).padStart(4, "0")}`
                : "Serial port chosen.";
        } catch (e) {
            $("port-name").textContent = "No port chosen.";
        }
        refresh();
    });
    const drop = $("drop");
    drop.addEventListener("click", () => $("file-input").click());
    drop.addEventListener("keydown", (e) => { if (e.key === "Enter" || e.key === " ") { e.preventDefault(); $("file-input").click(); } });
    drop.addEventListener("dragover", (e) => { e.preventDefault(); drop.classList.add("over"); });
    drop.addEventListener("dragleave", () => drop.classList.remove("over"));
    drop.addEventListener("drop", (e) => { e.preventDefault(); drop.classList.remove("over"); addFiles(Array.from(e.dataTransfer.files)); });
    // A copy of the list: clearing the chooser (so that the same file can be
    // chosen again) empties the list it hands over.
    $("file-input").addEventListener("change", (e) => { addFiles(Array.from(e.target.files)); e.target.value = ""; });
    for (const id of ["erase-WF", "erase-AF0", "erase-AF1"]) $(id).addEventListener("change", refresh);
    $("start").addEventListener("click", start);
    $("stop").addEventListener("click", () => { if (state.job) state.job.stop(); });
    $("download").addEventListener("click", download);
    refresh();
    // Loads the engine while the operator chooses; a page that cannot load
    // it says so at once.
    loadEngine().catch((e) => { $("result").className = "failed"; $("result").textContent = `The engine did not load: ${e.message || e}`; });
}

wire();
