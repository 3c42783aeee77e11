#!/usr/bin/env python3
"""The WebDriver client's handling of elements the page redraws: a read or a
click on a stale reference finds the element again the way it was found.

A page that re-renders between finding an element and reading it is what
made the window's test fail now and then; here a driver stands in that
answers "stale element reference" for every reference but the newest, so
the case happens every time instead of under load."""

import unittest

import webdriver


class RedrawingPage(webdriver.Driver):
    """Answers as a driver would for a page that redraws its one status
    element on every lookup: each lookup hands out a new reference and only
    the newest one is live."""

    def __init__(self, redraw_after_find=True):
        super().__init__(port=0)
        self._session = "s"
        self.generation = 0
        self.redraw_after_find = redraw_after_find
        self.present = True
        self.clicks = []

    def _s(self, method, path, body=None):
        if path == "/elements":
            if not self.present:
                return []
            self.generation += 1
            live = self.generation
            if self.redraw_after_find:
                self.generation += 1  # the page redraws right after the lookup
            return [{webdriver.ELEMENT_KEY: f"e{live}"}]
        reference = path.split("/")[2]
        if reference != f"e{self.generation}":
            raise webdriver.WebDriverError(f"{method} {path}: stale element reference: gone")
        if path.endswith("/property/innerText"):
            return " Всё синхронизировано "
        if path.endswith("/click"):
            self.clicks.append(reference)
            return None
        raise AssertionError(path)


class StaleElements(unittest.TestCase):
    def test_reads_and_clicks_find_a_redrawn_element_again(self):
        page = RedrawingPage()
        found = page.find_all("//*[@class='status-message']")[0]
        page.redraw_after_find = False
        self.assertEqual(page.text(found), "Всё синхронизировано")
        page.generation += 1
        page.click(found)
        self.assertEqual(len(page.clicks), 1)

    def test_a_reference_with_no_way_to_find_it_again_still_fails(self):
        page = RedrawingPage()
        page.find_all("//p")
        with self.assertRaises(webdriver.WebDriverError):
            page.text("e-unknown")

    def test_an_element_that_stays_gone_fails_at_the_deadline(self):
        page = RedrawingPage()
        found = page.find_all("//p")[0]
        page.present = False
        with self.assertRaises(webdriver.Failure):
            page._on(found, lambda e: page._s("GET", f"/element/{e}/property/innerText"), limit=0.5)


if __name__ == "__main__":
    unittest.main()
