// Runs before the first paint so the page never flashes the wrong theme. It is a file of its own
// because the security policy allows no inline script.
(function () {
  var choice = "system";
  try {
    choice = window.localStorage.getItem("tovel:theme") || "system";
  } catch (e) {
    // Storage refused: the system theme applies.
  }
  var dark = choice === "dark" ||
    (choice === "system" && window.matchMedia && window.matchMedia("(prefers-color-scheme: dark)").matches);
  document.documentElement.dataset.theme = dark ? "dark" : "light";
  document.documentElement.style.colorScheme = dark ? "dark" : "light";
})();
