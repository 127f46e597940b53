"""The match page in the real browser, as the audit page is tested: it loads without a console
message (the policy blocks nothing), shows the counts of `--json`, and sorts on a click."""

import json

import pytest

from tallio import cli
from test_cli_match import LEFT, RIGHT

pytest.importorskip("selenium.webdriver", reason="selenium is not installed")
from selenium.webdriver.common.by import By  # noqa: E402
from test_html_browser import SHOTS, browser, column, load  # noqa: E402, F401

pytestmark = pytest.mark.browser


def test_match_page_loads_shows_the_json_counts_and_sorts(browser, capsys, tmp_path):  # noqa: F811
    left, right, page = tmp_path / "l.csv", tmp_path / "r.csv", tmp_path / "match.html"
    left.write_text(LEFT + "".join(f"X{i},4006381333931\n" for i in range(3)))
    right.write_text(RIGHT)
    status = cli.main(
        [
            "match",
            str(left),
            str(right),
            "-c",
            "gtin",
            "--region",
            "SE",
            "--json",
            "--html",
            str(page),
        ]
    )
    printed, err = capsys.readouterr()
    assert (status, err) == (0, "")
    report = json.loads(printed)
    assert load(browser, page) == []

    def shown(ident):
        return int(browser.find_element(By.ID, ident).text.replace(",", ""))

    for kind, t in report["matches"].items():
        assert shown(f"kind-{kind}") == t["count"]
    for side in ("left", "right"):
        assert [shown(f"{side}-{n}") for n in ("rows", "gtins", "refused")] == [
            report[side]["rows"],
            report[side]["gtins"],
            report[side]["refused"]["count"],
        ]
    rows = column(browser, "pairs-same_gtin", 0)
    assert rows == [str(e["left"]["row"]) for e in report["matches"]["same_gtin"]["examples"]]
    header = browser.find_element(By.XPATH, "//table[@id='pairs-same_gtin']//th[1]//button")
    header.click()
    header.click()
    assert column(browser, "pairs-same_gtin", 0) == sorted(rows, key=int, reverse=True)
    SHOTS.mkdir(parents=True, exist_ok=True)
    browser.save_screenshot(str(SHOTS / "match.png"))
