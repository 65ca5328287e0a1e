"""Human-readable lines of a run (standard output; standard error in a JSON run)."""


def print_header(text: str) -> None:
    print(f"==== {text} ====")


def print_results(results: dict) -> None:
    for platform, result in results.items():
        mark = "OK" if result.get("success") else "FAIL"
        print(f"[{mark}] {platform}: {result.get('message', '')}")
