"""What bench/stalling_endpoint's head and recovery modes print: the chains' timelines
(korbal-simulated-chain --timeline) beside the envelopes the tap received (korbal-amqp-tap
--timestamps yes).

  endpoint_timeline.py MODE HEALTHY_OUT FAULTY_OUT ENVELOPES START_MS END_MS SKIP_S STALL_S
  endpoint_timeline.py missing HEALTHY_OUT ENVELOPES END_MS

MODE is head or recovery; START_MS is the service's start and END_MS the end of the blocks counted
(Unix ms): those produced until then are expected (the service may have run on to receive them);
the latencies count the blocks produced SKIP_S after the start; in recovery mode the first
endpoint stalls for STALL_S from its first getBlock request. "missing" prints how many envelopes
of the blocks produced until END_MS have not been received yet."""

import re
import sys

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


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def received_envelopes(path):
    """The first receive time of each envelope by its transaction, and the envelopes received again."""
    received, duplicates = {}, 0
    for line in open(path):
        ms, _, body = line.partition("\t")
        m = TX_ID.search(body)
        if not m:
            continue
        if m.group(1) in received:
            duplicates += 1
        else:
            received[m.group(1)] = int(ms)
    return received, duplicates


def expected_blocks(produced, end_ms):
    return {s: v for s, v in produced.items() if v[0] <= end_ms}


def missing(healthy_out, envelopes, end_ms):
    received, _ = received_envelopes(envelopes)
    expected = expected_blocks(timeline(healthy_out)[0], int(end_ms))
    print(sum(1 for _, sigs in expected.values() for sig in sigs if sig not in received))


def main():
    if sys.argv[1] == "missing":
        return missing(*sys.argv[2:])
    mode, healthy_out, faulty_out, envelopes, start_ms, end_ms, skip_s, stall_s = sys.argv[1:]
    start_ms, end_ms, skip_s, stall_s = int(start_ms), int(end_ms), int(skip_s), int(stall_s)
    produced, healthy_requests = timeline(healthy_out)
    faulty_produced, faulty_requests = timeline(faulty_out)
    received, duplicates = received_envelopes(envelopes)

    expected = expected_blocks(produced, end_ms)
    signatures = [sig for _, sigs in expected.values() for sig in sigs]
    arrived = sum(1 for sig in signatures if sig in received)
    late = [received[sig] - at for s, (at, sigs) in expected.items() if at >= start_ms + skip_s * 1000
            for sig in sigs if sig in received]
    missing_late = sum(1 for s, (at, sigs) in expected.items() if at >= start_ms + skip_s * 1000
                       for sig in sigs if sig not in received)
    slots = len(expected)
    # The getBlock requests for the expected blocks, at an endpoint, per block.
    per_slot = lambda requests: sum(1 for slot, _, _ in requests if slot in expected) / max(slots, 1)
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
          f"getBlock requests per slot ({slots} slots): healthy {per_slot(healthy_requests):.2f}, "
          f"first {per_slot(faulty_requests):.2f}{offset}")

    if mode != "recovery" or not faulty_requests:
        return
    stall_end = faulty_requests[0][1] + stall_s * 1000
    answered = {slot for slot, _, outcome in faulty_requests if outcome == "block"}
    first_answer = min((at for _, at, outcome in faulty_requests if outcome == "block" and at >= stall_end),
                       default=None)
    after = sorted((at, s) for s, (at, _) in expected.items() if at >= stall_end)
    back = None
    for second in range(0, max(0, (end_ms - stall_end) // 1000 - BACK_WINDOW_S) + 1):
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
