"""The audit page in a real browser: Debian's chromium, headless, driven by selenium through
Debian's chromium-driver (scripts/dev installs both; nothing is downloaded). The page of the
sample catalogue loads without a console message, shows the counts of `--json`, sorts a table
on a click, shows hostile cells as text, and leaves a screenshot in build/report/."""

import json
import os
import shutil
from pathlib import Path

import pytest

from tallio import cli

webdriver = pytest.importorskip("selenium.webdriver", reason="selenium is not installed")
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

pytestmark = pytest.mark.browser

ROOT = Path(__file__).resolve().parents[2]
CATALOGUE = ROOT / "examples" / "catalogue.csv"
SHOTS = ROOT / "build" / "report"
WIDTH = 1280


def _program(*names):
    return next(filter(None, map(shutil.which, names)), None)


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    chromium = _program("chromium", "chromium-browser")
    driver_path = _program("chromedriver", "chromium-driver")
    if not chromium or not driver_path:
        missing = "chromium and chromium-driver are not installed: scripts/dev setup installs them"
        # scripts/dev test installs them, so there a missing browser is a failure, not a skip.
        if os.environ.get("TALLIO_REQUIRE_BROWSER"):
            pytest.fail(missing)
        pytest.skip(missing)
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    profile = tmp_path_factory.mktemp("chromium-profile")
    for argument in (
        "--headless=new",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-dev-shm-usage",
        "--no-first-run",
        "--disable-extensions",
        f"--user-data-dir={profile}",
        f"--window-size={WIDTH},1000",
    ):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(options=options, service=Service(driver_path))
    try:
        yield driver
    finally:
        driver.quit()


def write_page(capsys, source, out, *more):
    """Audits `source` into the page `out`; returns the JSON report of the same run."""
    status = cli.main(
        ["audit", str(source), "--column", "gtin", "--json", "--html", str(out), *more]
    )
    printed, err = capsys.readouterr()
    assert (status, err) == (0, "")
    return json.loads(printed)


def load(browser, page):
    browser.get(page.as_uri())
    return browser.get_log("browser")


def column(browser, table, index):
    """The text of one column of a table, top to bottom, as the browser shows it."""
    return browser.execute_script(
        "var table = arguments[0], index = arguments[1];"
        " return Array.from(document.querySelectorAll('#' + table + ' tbody tr'),"
        " function (row) { return row.cells[index].innerText; });",
        table,
        index,
    )


def test_catalogue_page_loads_and_shows_the_json_counts(browser, capsys, tmp_path, monkeypatch):
    monkeypatch.chdir(ROOT)  # the page names the file as the command was given it
    catalogue = CATALOGUE.relative_to(ROOT)
    status = cli.main(["audit", str(catalogue), "--column", "gtin", "--json"])
    report = json.loads(capsys.readouterr()[0])
    assert status == 0
    page = tmp_path / "report.html"
    write_page(capsys, catalogue, page)
    assert load(browser, page) == []  # no error, warning or message: the policy blocked nothing
    # The log is really read: a message of our own shows up in it.
    browser.execute_script("console.error('probe')")
    assert ["probe" in entry["message"] for entry in browser.get_log("browser")] == [True]

    def shown(ident):
        return int(browser.find_element(By.ID, ident).text.replace(",", ""))

    assert [
        shown(i)
        for i in (
            "count-rows",
            "count-gtins",
            "count-refused",
            "count-cleaned",
            "check-valid",
            "check-wrong",
            "collision-keys",
            "repeat-gtins",
        )
    ] == [
        report["rows"],
        report["gtins"],
        report["refused"]["count"],
        report["cleaned"]["count"],
        report["check_digits"]["valid"],
        report["check_digits"]["wrong"]["count"],
        report["key_collisions"]["keys"],
        report["repeated_gtins"]["gtins"],
    ]
    for reason, tally in report["refused"]["by_reason"].items():
        assert shown(f"refused-{reason}") == tally["count"]
    for name, a in report["allocations"].items():
        assert shown(f"allocation-{name}") == a["count"]

    SHOTS.mkdir(parents=True, exist_ok=True)
    browser.save_screenshot(str(SHOTS / "report-top.png"))
    height = browser.execute_script("return document.documentElement.scrollHeight")
    browser.set_window_size(WIDTH, height + 100)
    try:
        browser.save_screenshot(str(SHOTS / "report.png"))
    finally:
        browser.set_window_size(WIDTH, 1000)
    assert (SHOTS / "report.png").stat().st_size > 10_000


def test_a_click_on_a_header_sorts_the_table(browser, capsys, tmp_path):
    page = tmp_path / "report.html"
    report = write_page(capsys, CATALOGUE, page)
    load(browser, page)
    rows = [str(e["row"]) for e in report["check_digits"]["wrong"]["examples"]]
    assert column(browser, "wrong-check-digits", 0) == rows  # as read, before any click
    header = browser.find_element(
        By.XPATH, "//table[@id='wrong-check-digits']//th[contains(., 'expects')]//button"
    )
    header.click()
    expected = column(browser, "wrong-check-digits", 4)
    assert expected == sorted(expected, key=int) and len(set(expected)) > 1
    assert sorted(column(browser, "wrong-check-digits", 0), key=int) == sorted(rows, key=int)
    header.click()
    assert column(browser, "wrong-check-digits", 4) == sorted(expected, key=int, reverse=True)
    # Text columns sort as text, and a list of rows by its first row.
    browser.find_element(By.XPATH, "//table[@id='collisions']//th[1]//button").click()
    keys = column(browser, "collisions", 0)
    assert keys == sorted(keys) and len(keys) == 2 * report["key_collisions"]["keys"]
    browser.find_element(By.XPATH, "//table[@id='repeats']//th[3]//button").click()
    firsts = [int(t.split()[1]) for t in column(browser, "repeats", 2)]
    assert firsts == sorted(firsts)


def test_hostile_cells_show_as_text_and_run_nothing(browser, capsys, tmp_path):
    cells = [
        "<script>document.title='pwned'</script>",
        '"><img src=x onerror="document.title=\'pwned\'">',
        "</code></td></tr></table><svg onload=\"document.title='pwned'\">",
    ]
    source = tmp_path / "hostile.csv"
    source.write_text(
        "gtin\n" + "\n".join('"' + c.replace('"', '""') + '"' for c in cells), encoding="utf-8"
    )
    page = tmp_path / "hostile.html"
    write_page(capsys, source, page)
    assert load(browser, page) == []
    assert browser.title.startswith("tallio audit")
    assert browser.execute_script(
        "return [document.images.length, document.scripts.length,"
        " document.querySelectorAll('svg [onload], [onerror]').length]"
    ) == [0, 1, 0]
    shown = [e.text for e in browser.find_elements(By.CSS_SELECTOR, "#refused code.raw")]
    assert shown == cells


def test_a_notebook_output_shows_the_page_in_its_frame(browser, tmp_path):
    # The cell output as Jupyter puts it in its page: the report's _repr_html_ in a div.
    import tallio

    report = tallio.audit(CATALOGUE, "gtin", examples=20)
    notebook = tmp_path / "notebook.html"
    notebook.write_text(
        f'<!DOCTYPE html><html><body><div class="output">{report._repr_html_()}</div></body></html>',
        encoding="utf-8",
    )
    assert load(browser, notebook) == []
    browser.switch_to.frame(browser.find_element(By.TAG_NAME, "iframe"))
    try:
        wrong = browser.find_element(By.ID, "check-wrong").text
        assert int(wrong.replace(",", "")) == report.wrong_check_digits.count
        # The page's own script runs in the frame: two clicks on a header sort it downwards.
        rows = column(browser, "wrong-check-digits", 0)
        header = browser.find_element(By.CSS_SELECTOR, "#wrong-check-digits thead th")
        header.click()
        header.click()
        by_row = sorted(rows, key=lambda r: int(r.replace(",", "")))
        assert column(browser, "wrong-check-digits", 0) == by_row[::-1]
        browser.save_screenshot(str(SHOTS / "notebook.png"))
    finally:
        browser.switch_to.default_content()
