// The Matter controller of the end-to-end tests: matter.js, run as a
// program. One step per run, the controller's fabric kept in --storage:
//
//   commission  commission the node (discriminator, passcode), read Basic
//               Information, switch the light on and off by invoke and see
//               each change arrive through a subscription
//   reconnect   reach the commissioned node again over CASE, read OnOff
//   remove      remove the controller's fabric from the node
//
// The caller points MATTER_STORAGE_PATH at the controller's storage.
// Results are JSON lines on stdout ({"step": ..., ...}); the exit status is
// 0 when the step did what it says.
import { Environment, Logger, LogLevel } from "@matter/main";
import { BasicInformation, GeneralCommissioning, OnOff } from "@matter/main/clusters";
import { DclCertificateService } from "@matter/protocol";
import { CommissioningController } from "@project-chip/matter.js";
import { readFileSync } from "node:fs";

const args = Object.fromEntries(
    process.argv.slice(3).map((a, i, all) => (a.startsWith("--") ? [a.slice(2), all[i + 1]] : null)).filter(Boolean),
);
const step = process.argv[2];
const say = (o) => console.log(JSON.stringify(o, (k, v) => (typeof v === "bigint" ? v.toString() : v)));

Logger.level = args.log === "debug" ? LogLevel.DEBUG : LogLevel.INFO;
const environment = Environment.default;


// Attestation trust: our test PAA and certification-declaration signer,
// registered with the controller's certificate service (its fetches from the
// public ledger fail inside the test's network namespace, which has no route
// out). The controller verifies the chain, the attestation signature and the
// declaration, and reports each problem as a finding that it accepts by
// default; here every finding fails the commissioning, except the three a
// test chain raises by its nature.
const kTestChainFindings = ["TrustedAsTestCertificate", "CertificationTypeTest", "PaaTrustStoreTimeMismatch"];
let attestationVerified = false;
function watchLog(stream) {
    const write = stream.write.bind(stream);
    stream.write = (chunk, ...rest) => {
        const text = String(chunk);
        const finding = /Attestation finding accepted[^:]*: (\w+)/.exec(text);
        if (finding && !kTestChainFindings.includes(finding[1])) {
            write(JSON.stringify({ step, ok: false, attestation: "rejected", finding: finding[1] }) + "\n");
            process.exit(3);
        }
        if (/Device attestation successfully verified/.test(text)) {
            attestationVerified = true;
        }
        return write(chunk, ...rest);
    };
}
watchLog(process.stdout);
watchLog(process.stderr);
if (args.paa) {
    const certificates = new DclCertificateService(environment);
    await certificates.construction;
    await certificates.addCertificate(new Uint8Array(readFileSync(args.paa)), "PAA");
    await certificates.addCertificate(new Uint8Array(readFileSync(args["cd-signer"])), "CDSigner");
    environment.set(DclCertificateService, certificates);
}

const controller = new CommissioningController({
    environment: { environment, id: "wren-controller" },
    autoConnect: false,
    adminFabricLabel: "wren-test",
});

function withTimeout(promise, ms, what) {
    return Promise.race([
        promise,
        new Promise((_, reject) => setTimeout(() => reject(new Error(`timed out: ${what}`)), ms)),
    ]);
}

async function main() {
    await controller.start();
    if (step === "commission") {
        const nodeId = await controller.commissionNode({
            commissioning: {
                regulatoryLocation: GeneralCommissioning.RegulatoryLocationType.IndoorOutdoor,
                regulatoryCountryCode: "XX",
            },
            discovery: {
                identifierData: { longDiscriminator: Number(args.discriminator ?? 3840) },
                discoveryCapabilities: { onIpNetwork: true },
            },
            passcode: Number(args.passcode ?? 20202021),
        });
        if (!attestationVerified) {
            throw new Error("commissioned without a verified attestation");
        }
        say({ step, commissioned: true, nodeId, attestation: "verified" });
    }
    const nodeIds = controller.getCommissionedNodes();
    if (nodeIds.length !== 1) {
        throw new Error(`expected one commissioned node, have ${nodeIds.length}`);
    }
    const node = await controller.getNode(nodeIds[0]);
    // Data from the node itself, not from the controller's cache: after a
    // restart this is a new CASE session with the stored fabric.
    if (!node.remoteInitializationDone) {
        const ready = withTimeout(node.events.initializedFromRemote, 60000, "connection to the node");
        node.connect();
        await ready;
    }
    say({ step, connected: node.isConnected });
    const device = node.getDevices()[0];
    const root = node.getRootClusterClient(BasicInformation.Cluster);
    const onOff = device.getClusterClient(OnOff.Cluster);
    if (step === "commission") {
        say({
            step,
            basicInformation: {
                vendorName: await root.getVendorNameAttribute(),
                vendorId: await root.getVendorIdAttribute(),
                productName: await root.getProductNameAttribute(),
                productId: await root.getProductIdAttribute(),
                serialNumber: await root.getSerialNumberAttribute(),
            },
        });
        const seen = [];
        let notify = null;
        onOff.addOnOffAttributeListener((value) => {
            seen.push(value);
            say({ step, report: value });
            if (notify) notify(value);
        });
        const waitFor = (value) =>
            withTimeout(
                new Promise((resolve) => {
                    notify = (v) => v === value && resolve();
                }),
                30000,
                `report of OnOff=${value}`,
            );
        for (const value of [true, false]) {
            const reported = waitFor(value);
            await (value ? onOff.on() : onOff.off());
            say({ step, invoked: value ? "on" : "off" });
            await reported;
        }
        say({ step, ok: true, reports: seen });
    } else if (step === "reconnect") {
        say({ step, ok: true, onOff: await onOff.getOnOffAttribute(), vendorName: await root.getVendorNameAttribute() });
    } else if (step === "remove") {
        await node.decommission();
        say({ step, ok: true });
    } else {
        throw new Error(`unknown step ${step}`);
    }
}

main()
    .then(async () => {
        await controller.close();
        process.exit(0);
    })
    .catch(async (e) => {
        say({ step, ok: false, error: String(e?.stack ?? e) });
        process.exit(1);
    });
