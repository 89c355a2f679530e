"""route_text throughput beside a plain Python implementation of the same work.

Prints calls per second for an 80-byte prompt and a 10 KB prompt, for
tavik_core.route_text and for the Python baseline below (lower-casing, substring
tests, the multistep regular expression, weights, tier, model, metrics and the
compact JSON answer), and the ratio: each figure is the median over rounds of
a fifth of a second with its spread (see bench/stats.py). Targets: at least
300,000 calls/s for the short prompt and at least 20 times the baseline on
both.
"""
import json
import os
import re
import sys
import time

# The router fetches its model catalog on first use; keep the benchmark off the
# network: a proxy on a closed local port makes that one fetch fail at once.
for _var in ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"):
    os.environ[_var] = "http://127.0.0.1:9"
os.environ.pop("NO_PROXY", None)
os.environ.pop("no_proxy", None)

import stats  # noqa: E402
import tavik_core  # noqa: E402

# ---------------------------------------------------------------- Python baseline
MULTISTEP = re.compile(r"first\b|then\b|step \d")
REASONING = ("prove", "theorem", "step by step", "formal")
CODE = ("function", "import", "async", "```", "class")
FLAGS = {
    "creative": ("story", "poem", "brainstorm"),
    "imperative": ("build", "create", "implement"),
    "format": ("json", "yaml", "schema"),
    "technical": ("kubernetes", "algorithm", "distributed"),
    "negation": ("don't", "avoid", "without"),
}
WEIGHTS = {"reasoning": 0.22, "code": 0.18, "multistep": 0.15, "technical": 0.12, "token_count": 0.10,
           "creative": 0.06, "question": 0.05, "imperative": 0.04, "format": 0.04, "negation": 0.04}
MODELS = {"SIMPLE": "openai/gpt-3.5-turbo", "MEDIUM": "openai/gpt-4o-mini",
          "COMPLEX": "anthropic/claude-opus-4-5", "REASONING": "openai/o3"}
COSTS = {"openai/gpt-3.5-turbo": 1.5, "openai/gpt-4o-mini": 0.6, "anthropic/claude-opus-4-5": 25.0, "openai/o3": 8.0}
METRICS = {"total_calls": 0, "tier_counts": {}, "model_counts": {}, "total_estimated_cost": 0.0, "last": None}


def py_route_text(prompt, _max_tokens):
    text = prompt.lower()
    length = len(text.encode("utf-8"))
    scores = {
        "reasoning": min(sum(k in text for k in REASONING), 3) / 3,
        "code": min(sum(k in text for k in CODE), 3) / 3,
        "multistep": 1.0 if MULTISTEP.search(text) else 0.0,
        "token_count": 0.2 if length < 100 else (1.0 if length > 1000 else (length - 100) / 900),
        "question": 1.0 if "?" in text else 0.0,
    }
    for name, words in FLAGS.items():
        scores[name] = 1.0 if any(w in text for w in words) else 0.0
    num = den = 0.0
    for name, weight in WEIGHTS.items():
        num += weight * scores[name]
        den += weight
    score = num / den
    tier = "REASONING" if score > 0.36 else "COMPLEX" if score > 0.26 else "MEDIUM" if score > 0.12 else "SIMPLE"
    model = MODELS[tier]
    cost = COSTS.get(model, 1.0)
    METRICS["total_calls"] += 1
    METRICS["tier_counts"][tier] = METRICS["tier_counts"].get(tier, 0) + 1
    METRICS["model_counts"][model] = METRICS["model_counts"].get(model, 0) + 1
    METRICS["total_estimated_cost"] += cost
    METRICS["last"] = (model, tier, cost, time.time(), score)
    return json.dumps({"confidence": score, "cost_estimate": cost, "explain": f"weighted_score={score:.3f}",
                       "model": model, "scores": dict(sorted(scores.items())), "tier": tier},
                      separators=(",", ":"))


# ---------------------------------------------------------------- measurement
SHORT = "Please summarise the attached meeting notes in three bullet points for the team."
PARAGRAPH = ("The quarterly report covers revenue, hiring and the office move. Each team lead wrote a short "
             "section about progress, risks and next quarter goals, and the finance group added tables with "
             "the numbers. ")
LONG = (PARAGRAPH * 60)[:10240]


ROUNDS = 15


def calls_per_second(fn, prompt, seconds=0.2):
    calls, batch = 0, 100
    start = time.perf_counter()
    while True:
        for _ in range(batch):
            fn(prompt, 0)
        calls += batch
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return calls / elapsed


def main():
    assert len(SHORT.encode()) == 80 and len(LONG.encode()) == 10240
    for prompt in (SHORT, LONG):  # both give the same decision
        ours, theirs = json.loads(tavik_core.route_text(prompt, 0)), json.loads(py_route_text(prompt, 0))
        assert ours["tier"] == theirs["tier"] and ours["scores"].keys() == theirs["scores"].keys()
    print(f"route_text, calls per second; {stats.LEGEND}")
    verdicts = []
    for label, prompt, floor in (("80 bytes", SHORT, 300_000), ("10 KB", LONG, 0)):
        figures = []
        for fn in (tavik_core.route_text, py_route_text):
            fn(prompt, 0)
            figures.append(stats.Figure([calls_per_second(fn, prompt) for _ in range(ROUNDS)], higher=True))
        native, python = figures
        ratio = stats.speedup(native, python)
        print(label)
        stats.line("tavik_core", native, "/s", note=f"speed {ratio:.1f}x Python", width=12)
        stats.line("Python", python, "/s", width=12)
        verdicts.append((label, native.median, floor, ratio))
    print("targets, from the medians:")
    for label, native, floor, ratio in verdicts:
        if floor:
            stats.verdict(f"{label}: >= {floor:,} calls/s: {native:,.0f}/s", native >= floor)
        stats.verdict(f"{label}: >= 20x the Python baseline: {ratio:.1f}x", ratio >= 20)
    return 0


if __name__ == "__main__":
    sys.exit(main())
