// The computer going away and coming back, as a computer that loses its
// network does: its room at the service closes, so a knock meets nobody
// (4404), and every live peer drops without a word. Coming back registers
// the same room again.
export function goAway(computer) {
  computer.away = true;
  computer.dropPeer();
  computer.ws?.close(1000, 'away');
}

export async function comeBack(computer) {
  if (!computer.away) return;
  computer.away = false;
  await computer.register(computer.rendezvous, computer.label);
}
