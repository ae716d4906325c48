"""What bench/stalling_endpoint's head and recovery modes print: the chains' timelines
(korbal-simulated-chain --timeline) beside the envelopes the tap received (korbal-amqp-tap
--timestamps yes).

  endpoint_timeline.py MODE HEALTHY_OUT FAULTY_OUT ENVELOPES START_MS STOP_MS SKIP_S STALL_S

MODE is head or recovery; START_MS and STOP_MS are the service's start and stop (Unix ms); the
latencies count the blocks produced SKIP_S after the start; in recovery mode the first endpoint
stalls for STALL_S from its first getBlock request."""

import re
import sys

# Blocks produced this close to the stop are not expected to have arrived.
MARGIN_MS = 10_000
# Recovery: the first endpoint is back once it answers this share of the blocks produced in a
# window of this many seconds.
BACK_SHARE = 0.8
BACK_WINDOW_S = 10

TX_ID = re.compile(r'korbal_tx_id\\?"\s*:\s*\\?"([1-9A-HJ-NP-Za-km-z]+)')


def timeline(path):
    produced, requests = {}, []
    for line in open(path):
        p = line.split()
        if len(p) == 4 and p[0] == "produced":
            produced[int(p[1])] = (int(p[2]), [] if p[3] == "-" else p[3].split(","))
        elif len(p) == 4 and p[0] == "getBlock":
            requests.append((int(p[1]), int(p[2]), p[3]))
    return produced, requests


def served_block_requests(path):
    for line in open(path):
        m = re.match(r"served .*getBlock=(\d+)", line)
        if m:
            return int(m.group(1))
    return 0


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def main():
    mode, healthy_out, faulty_out, envelopes, start_ms, stop_ms, skip_s, stall_s = sys.argv[1:]
    start_ms, stop_ms, skip_s, stall_s = int(start_ms), int(stop_ms), int(skip_s), int(stall_s)
    produced, _ = timeline(healthy_out)
    faulty_produced, faulty_requests = timeline(faulty_out)

    received, duplicates = {}, 0
    for line in open(envelopes):
        ms, _, body = line.partition("\t")
        m = TX_ID.search(body)
        if not m:
            continue
        if m.group(1) in received:
            duplicates += 1
        else:
            received[m.group(1)] = int(ms)

    expected = {s: v for s, v in produced.items() if v[0] <= stop_ms - MARGIN_MS}
    signatures = [sig for _, sigs in expected.values() for sig in sigs]
    arrived = sum(1 for sig in signatures if sig in received)
    late = [received[sig] - at for s, (at, sigs) in expected.items() if at >= start_ms + skip_s * 1000
            for sig in sigs if sig in received]
    missing_late = sum(1 for s, (at, sigs) in expected.items() if at >= start_ms + skip_s * 1000
                       for sig in sigs if sig not in received)
    slots = sum(1 for at, _ in produced.values() if at <= stop_ms)
    offset = ""
    common = sorted(set(produced) & set(faulty_produced))
    if common:
        offset = f"; the first endpoint's chain {faulty_produced[common[0]][0] - produced[common[0]][0]} ms behind"
    latency = "none received"
    if late:
        latency = (f"p50 {percentile(late, 0.5) / 1000:.2f} s, p90 {percentile(late, 0.9) / 1000:.2f} s "
                   f"({len(late)} envelopes")
        latency += f", {missing_late} not received)" if missing_late else ")"
    print(f"{mode}: envelope received - block produced, blocks after the first {skip_s} s: {latency}; "
          f"envelopes expected {len(signatures)}, received {arrived}"
          f"{f' ({duplicates} more than once)' if duplicates else ''}; "
          f"getBlock requests per slot ({slots} slots): healthy {served_block_requests(healthy_out) / max(slots, 1):.2f}, "
          f"first {served_block_requests(faulty_out) / max(slots, 1):.2f}{offset}")

    if mode != "recovery" or not faulty_requests:
        return
    stall_end = faulty_requests[0][1] + stall_s * 1000
    answered = {slot for slot, _, outcome in faulty_requests if outcome == "block"}
    first_answer = min((at for _, at, outcome in faulty_requests if outcome == "block" and at >= stall_end),
                       default=None)
    after = sorted((at, s) for s, (at, _) in produced.items() if stall_end <= at <= stop_ms - 5_000)
    back = None
    for second in range(0, max(0, (stop_ms - 5_000 - stall_end) // 1000 - BACK_WINDOW_S) + 1):
        lo = stall_end + second * 1000
        window = [s for at, s in after if lo <= at < lo + BACK_WINDOW_S * 1000]
        if window and sum(1 for s in window if s in answered) >= BACK_SHARE * len(window):
            back = lo
            break
    share = sum(1 for _, s in after if s in answered)
    s = lambda ms: f"{(ms - start_ms) / 1000:.1f} s"
    first = f"first block it answered at {s(first_answer)}" if first_answer else "it answered no block after it"
    if back is None:
        verdict = f"not back by the end ({BACK_SHARE:.0%} of a {BACK_WINDOW_S} s window's new blocks)"
    else:
        verdict = (f"back at {s(back)} ({(back - stall_end) / 1000:.1f} s after the stall's end: the first "
                   f"{BACK_WINDOW_S} s in which it answered {BACK_SHARE:.0%} or more of the new blocks)")
    print(f"recovery: the stall ended at {s(stall_end)} from the service's start; {first}; {verdict}; "
          f"it answered {share} of the {len(after)} blocks produced after the stall's end; "
          f"{'nothing lost' if arrived == len(signatures) else f'{len(signatures) - arrived} envelopes lost'}")


main()
