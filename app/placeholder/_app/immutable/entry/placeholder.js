// Stand-in for the application page: shows that the shell's bridge reaches the plug-in.
const bridge = window.__VELLUM_BRIDGE__;
const result = document.getElementById('vlm-placeholder-result');

function show(label, value) {
  result.textContent = label + ' ' + (typeof value === 'string' ? value : JSON.stringify(value, null, 2));
}

document.getElementById('vlm-placeholder-readers').addEventListener('click', function () {
  if (!bridge) {
    show('indisponible :', 'the shell bridge is missing');
    return;
  }
  result.textContent = '…';
  bridge.invoke('plugin:vellum|list_readers', {}).then(
    function (readers) { show('lecteurs :', readers); },
    function (error) { show('erreur :', error); }
  );
});

if (bridge) {
  bridge.listen('vellum://progress', function (payload) { show('étape :', payload.step); });
}
