// A picture of a page opens at full size when clicked, in a window over the
// page that scrolls where it is larger than the screen; a click or Escape
// closes it. Nothing is fetched: the window shows the page's own image.
document.addEventListener("DOMContentLoaded", () => {
  for (const picture of document.querySelectorAll("article img")) {
    if (picture.closest("a")) continue;
    picture.classList.add("picture");
    picture.title = "Click to see at full size";
    picture.addEventListener("click", () => {
      const view = document.createElement("dialog");
      view.className = "picture";
      const copy = picture.cloneNode();
      copy.removeAttribute("title");
      copy.classList.remove("picture");
      view.append(copy);
      view.addEventListener("click", () => view.close());
      view.addEventListener("close", () => view.remove());
      document.body.append(view);
      view.showModal();
    });
  }
});
