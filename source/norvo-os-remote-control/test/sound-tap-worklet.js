// A tap on what the page plays: posts every 2048 samples of each input channel.
class Tap extends AudioWorkletProcessor {
  constructor() {
    super();
    this.blocks = [];
    this.fill = 0;
  }

  process(inputs, outputs) {
    const input = inputs[0];
    if (input && input.length > 0) {
      this.blocks.push(input.map((ch) => ch.slice()));
      this.fill += input[0].length;
      if (this.fill >= 2048) {
        this.port.postMessage({ at: currentTime, blocks: this.blocks });
        this.blocks = [];
        this.fill = 0;
      }
    }
    for (const out of outputs) for (let c = 0; c < out.length; c++) if (input?.[c]) out[c].set(input[c]);
    return true;
  }
}
registerProcessor('sound-tap', Tap);
