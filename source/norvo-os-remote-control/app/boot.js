// Shows the start failure card when the page's modules never run: one of them
// missing, or refused by its digest, breaks the whole module graph before the
// entry module can say anything. The entry module marks the root as soon as it
// runs; by the load event it has run, or it never will.
(function () {
  'use strict';
  var root = document.documentElement;
  function card() {
    if (root.hasAttribute('data-boot')) return;
    var main = document.getElementById('app');
    if (!main) return;
    var column = document.createElement('div');
    column.className = 'screen';
    var box = document.createElement('section');
    box.className = 'card failure';
    box.setAttribute('role', 'alert');
    var heading = document.createElement('h2');
    heading.textContent = 'Norvo OS Remote Control could not start';
    var text = document.createElement('p');
    text.textContent = "The client's files do not match each other. Reload the page.";
    box.append(heading, text);
    column.append(box);
    main.replaceChildren(column);
  }
  addEventListener('load', function () {
    setTimeout(card, 0);
  });
})();
