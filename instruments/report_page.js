(function () {
  'use strict';
  var ns = 'http://www.w3.org/2000/svg';
  function step(least) {
    var power = Math.pow(10, Math.floor(Math.log(least) / Math.LN10));
    var m = [1, 2, 5, 10];
    for (var i = 0; i < m.length; i++) if (m[i] * power >= least) return m[i] * power;
    return 10 * power;
  }
  function element(name, attributes, text) {
    var e = document.createElementNS(ns, name);
    for (var key in attributes) e.setAttribute(key, attributes[key]);
    if (text !== undefined) e.textContent = text;
    return e;
  }
  Array.prototype.forEach.call(document.querySelectorAll('svg.timeline'), function (svg) {
    var plot = svg.querySelector('g.plot');
    var axis = svg.querySelector('g.axis');
    var tasks = svg.querySelector('g.tasks');
    var geometry = svg.getAttribute('data-plot').split(' ').map(Number);
    var grid = svg.getAttribute('data-grid').split(' ').map(Number);
    var span = Number(svg.getAttribute('data-span-ms'));
    var origin = Number(svg.getAttribute('data-origin-ms'));
    var left = geometry[0], width = geometry[1], scale = 1, at = 0;
    var bar = document.createElement('div');
    bar.className = 'zoom';
    var pan = document.createElement('input');
    function drawAxis() {
      var from = at * span, to = (at + 1 / scale) * span, unit = step((to - from) / 10);
      var decimals = Math.max(0, -Math.floor(Math.log(unit) / Math.LN10 + 1e-9));
      while (axis.firstChild) axis.removeChild(axis.firstChild);
      for (var t = Math.ceil(from / unit - 1e-9) * unit; t <= to + unit * 1e-9; t += unit) {
        var x = left + (t - from) / (to - from) * width;
        axis.appendChild(element('line', {x1: x, y1: grid[0], x2: x, y2: grid[1]}));
        axis.appendChild(element('text', {x: x, y: grid[2]}, (origin + t).toFixed(decimals)));
      }
      axis.appendChild(element('text', {x: left - 6, y: grid[2], 'text-anchor': 'end'}, 'ms'));
    }
    function apply() {
      at = Math.min(Math.max(at, 0), 1 - 1 / scale);
      plot.setAttribute('transform', 'translate(' + (left * (1 - scale) - at * scale * width) +
                        ',0) scale(' + scale + ',1)');
      if (tasks) tasks.style.display = scale === 1 ? '' : 'none';
      pan.disabled = scale === 1;
      pan.value = scale === 1 ? 0 : Math.round(at / (1 - 1 / scale) * 1000);
      drawAxis();
    }
    function button(text, label, action) {
      var b = document.createElement('button');
      b.type = 'button';
      b.textContent = text;
      b.title = label;
      b.addEventListener('click', function () { action(); apply(); });
      bar.appendChild(b);
    }
    function zoom(by) {
      var middle = at + 0.5 / scale;
      scale = Math.min(Math.max(scale * by, 1), 4096);
      at = middle - 0.5 / scale;
    }
    button('+', 'zoom in', function () { zoom(2); });
    button('\u2212', 'zoom out', function () { zoom(0.5); });
    button('whole run', 'show the whole run', function () { scale = 1; at = 0; });
    pan.type = 'range';
    pan.min = '0';
    pan.max = '1000';
    pan.title = 'move along the run';
    pan.addEventListener('input', function () {
      at = Number(pan.value) / 1000 * (1 - 1 / scale);
      apply();
    });
    bar.appendChild(pan);
    svg.parentNode.insertBefore(bar, svg);
    apply();
  });
  document.documentElement.setAttribute('data-script', 'ran');
})();
