// The site's one script: the "On this page" list of a page's sections, built from its
// headings (an article's or a help page's), with the section in view marked as the page
// scrolls.
document.addEventListener("DOMContentLoaded", function () {
  var toc = document.getElementById("toc");
  if (!toc) return;
  var headings = document.querySelectorAll("main h2[id], main .section[id] > h2, main h3[id]");
  var list = document.createElement("ul");
  list.className = "nav nav-pills flex-column";
  var links = [];
  headings.forEach(function (heading) {
    if (heading.hasAttribute("data-toc-skip")) return;
    var id = heading.id || (heading.parentElement && heading.parentElement.id);
    if (!id) return;
    var item = document.createElement("li");
    item.className = "nav-item";
    var link = document.createElement("a");
    link.className = "nav-link";
    link.href = "#" + id;
    link.textContent = heading.textContent.trim();
    if (heading.tagName === "H3") link.style.paddingLeft = "1.5em";
    item.appendChild(link);
    list.appendChild(item);
    links.push({ link: link, heading: heading });
  });
  if (!links.length) {
    toc.parentElement.style.display = "none";
    return;
  }
  toc.appendChild(list);
  function mark() {
    var current = links[0];
    links.forEach(function (entry) {
      if (entry.heading.getBoundingClientRect().top < 80) current = entry;
    });
    links.forEach(function (entry) {
      entry.link.classList.toggle("active", entry === current);
    });
  }
  window.addEventListener("scroll", mark, { passive: true });
  mark();
});
