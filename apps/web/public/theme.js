// Runs before the first paint so the page never flashes the wrong theme. It is a file of its own
// because the security policy allows no inline script. The application's theme module applies
// the same rule once it has started.
(function () {
  var choice = null;
  try {
    choice = window.localStorage.getItem("tovel.theme");
  } catch (e) {
    // Storage refused: the system theme applies.
  }
  var dark = choice === "dark" ||
    (choice !== "light" && window.matchMedia && window.matchMedia("(prefers-color-scheme: dark)").matches);
  document.documentElement.dataset.theme = dark ? "dark" : "light";
  document.documentElement.style.colorScheme = dark ? "dark" : "light";
})();
